#pragma once

#include <urlmon.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "net/transfer_rate.h"
#include "primitives/counted_ptr.h"
#include "primitives/handle.h"
#include "primitives/mutex.h"

namespace torv {

class progress;

// One URL, fetched to a named file or to a new file in a given directory,
// on the calling thread or on a worker thread of its own. One object serves
// one URL; a cancelled object stays cancelled.
class download {
public:
    virtual ~download() = default;
    // Transfers to the target file on the calling thread; true when the
    // target now names the downloaded file.
    virtual bool download_file() = 0;
    // download_file on a new worker thread; the thread handle, null when
    // none was made.
    virtual HANDLE download_async() = 0;
    // Transfers to a new file in directory (ending in a backslash) on the
    // calling thread; the file's path, empty on failure or cancel. The file
    // exists only while its handle is open (take_result_handle): it goes
    // when the handle is closed, whoever holds it then.
    virtual std::wstring download_to_directory(const std::wstring& directory) = 0;
    // download_to_directory on a new worker thread (read result_file after
    // it).
    virtual HANDLE download_to_directory_async(const std::wstring& directory) = 0;
    // Text of the last failure, empty if none.
    virtual std::wstring error_message() = 0;
    // Result of the last transfer, 0 before any.
    virtual HRESULT result_code() = 0;
    // Asks the running transfer to stop: it aborts its binding within a
    // twentieth of a second, also while no byte arrives.
    virtual void cancel() = 0;
    // True once a progress report with a non-zero byte count arrived.
    virtual bool has_data() = 0;
    // The worker thread of the last asynchronous start, null if none.
    virtual HANDLE thread_handle() = 0;
    // Local path of the downloaded file, empty until a success.
    virtual std::wstring result_file() = 0;
    // The file of the last successful transfer to a directory, open for
    // reading and held against writes and deletion by others, and removed
    // when the handle is closed; the caller owns the handle from then on.
    // INVALID_HANDLE_VALUE when there is none (or it was taken).
    virtual HANDLE take_result_handle() = 0;
    // The failure that this object stopped the running transfer for (a
    // time-out, a limit), 0 while none; any thread. A caller whose transfer
    // does not end after that may give it up with this code.
    virtual HRESULT stop_code() = 0;
};

using download_ptr = allocator::counted_ptr<download>;

// The urlmon transfer. The body is pulled from the binding's stream and
// written by this object itself, so that every byte is counted against the
// bounds before it is stored and nothing of it goes through the URL cache.
// urlmon holds a status callback of its own for each transfer, which passes
// the reports on to the on_... operations below while the transfer runs;
// an HTTP error status then fails the transfer instead of delivering the
// server's error page as the file.
class download_imp final : public download {
public:
    download_imp(const wchar_t* url, const wchar_t* target, progress* progress_window);
    ~download_imp() override;
    download_imp(const download_imp&) = delete;
    download_imp& operator=(const download_imp&) = delete;

    bool download_file() override;
    HANDLE download_async() override;
    std::wstring download_to_directory(const std::wstring& directory) override;
    HANDLE download_to_directory_async(const std::wstring& directory) override;
    std::wstring error_message() override { return error_text; }
    HRESULT result_code() override { return code; }
    void cancel() override;
    bool has_data() override { return data_flag; }
    HANDLE thread_handle() override { return thread.get(); }
    std::wstring result_file() override { return result; }
    HANDLE take_result_handle() override;
    HRESULT stop_code() override;

    // The reports of the running transfer, on the transferring thread, with
    // the arguments and results of the IBindStatusCallback and
    // IHttpNegotiate methods of the same names.
    HRESULT on_start_binding(IBinding* started);
    HRESULT on_progress(ULONG received, ULONG total);
    // A redirect to the address to; refused (E_ABORT, and the transfer
    // stops) when it leaves https:// for anything else.
    HRESULT on_redirect(LPCWSTR to);
    HRESULT on_stop_binding(HRESULT hr);
    void on_request_sent() { request_sent = true; }
    HRESULT bind_info(DWORD* flags, BINDINFO* info);
    HRESULT on_data_available(STGMEDIUM* medium);
    HRESULT beginning_transaction(LPWSTR* additional);
    HRESULT on_response(DWORD status, LPCWSTR headers, LPWSTR* additional);
    // The directory of the last download_to_directory_async, for its worker.
    const std::wstring& async_directory() const { return directory; }

    // Why a transfer was stopped by this object rather than by urlmon.
    enum class cause { none, timed_out, cut_short, too_large, disk_full, insecure_redirect };

private:
    bool is_canceled();
    // Aborts the running binding, once; from the transfer's loop only.
    void abort_binding();
    // Stops the transfer for cause; the first cause counts. The transfer's
    // loop aborts the binding.
    void stop_for(cause why);
    // Whether the transfer is to end: a cancel, a stop, a failed write or
    // read, an HTTP error status.
    bool stopping();
    // Whether a body of this many bytes (received, or announced) still fits
    // the announced length, the size limit and the free space; otherwise
    // stops the transfer.
    bool within_bounds(unsigned long long bytes);
    // Writes a piece of the body to the output file; false after a stop.
    bool store(const void* data, DWORD size);
    // Binds the URL and writes its body to the open output file, pumping
    // this thread's messages until urlmon reports the end; urlmon's result.
    HRESULT transfer();
    // Closes the output file and removes it (a file of a download to a
    // directory goes with its handle).
    void remove_output();
    // hr, or the failure that urlmon let pass: an HTTP error status, no
    // answer from the server, or a body shorter than announced.
    HRESULT checked_result(HRESULT hr) const;
    void begin_transfer();
    // The text the user reads for a failed transfer's code hr.
    std::wstring failure_text(HRESULT hr) const;
    void store_failure(HRESULT hr);

    std::wstring url;
    // Where the current transfer stands: url, then each redirect's address.
    // On the transferring thread.
    std::wstring location;
    std::wstring target;
    std::wstring temporary_path;
    std::wstring directory;
    // Written by the transferring thread; read by others after it ended.
    std::wstring result;
    std::wstring error_text;
    HRESULT code = 0;
    progress* progress_window;
    ULONG last_maximum = 0;
    // Set by any thread, read by the transferring thread.
    std::atomic<bool> cancel_flag{false};
    // Set by the transferring thread, read by any thread.
    std::atomic<bool> data_flag{false};
    // Of the current transfer, all on the transferring thread unless noted:
    // the last HTTP status (0 when none came; read by any thread), the
    // announced length (0 when none), the bytes written, the failure of a
    // read or a write, and the end that urlmon reported.
    std::atomic<DWORD> http_status{0};
    unsigned long long announced = 0;
    unsigned long long written = 0;
    HRESULT io_failure = S_OK;
    bool ended = false;
    HRESULT end_code = S_OK;
    // A connection was made and the request went out: a failure before it
    // is a connection that was refused.
    bool request_sent = false;
    // Set once by the first thread that stops the transfer.
    std::atomic<cause> stopped_for{cause::none};
    // The bytes written over the last idle limit, against the least rate.
    rate_watch pace{0, 1, 1};
    // Of the transferring thread: the block that the body is read into.
    allocator::counted_ptr<char> read_buffer;
    // The file the body goes to, and its path; a download to a directory
    // keeps it open after its success, for take_result_handle.
    HANDLE output = INVALID_HANDLE_VALUE;
    std::wstring output_path;
    // Bytes the transfer may take: the size limit, or the free space of the
    // output's volume when that is smaller.
    unsigned long long byte_limit = 0;
    bool byte_limit_is_space = false;
    // The running binding, between on_start_binding and on_stop_binding.
    IBinding* binding = nullptr;
    bool abort_sent = false;
    Handle thread;
};

// A transfer that receives fewer bytes than the least rate asks for within
// this time fails with INET_E_CONNECTION_TIMEOUT (one that receives nothing
// for it, too): the build setting TORV_DOWNLOAD_TIMEOUT_SECONDS, unless a
// program set another for its own run. The registration service call waits
// as long for each step.
DWORD download_idle_limit_ms();
void set_download_idle_limit_ms(DWORD ms);
// The least rate of a transfer, in bytes per second over the idle limit:
// the build setting TORV_DOWNLOAD_MINIMUM_RATE (as curl's --speed-limit,
// default 1), unless a program set another for its own run.
DWORD download_minimum_rate();
void set_download_minimum_rate(DWORD bytes_per_second);

// The text shown for a failed download's code: the catalogs' text for it,
// else the text of the cause it names (time-out, too large, disk full, a
// refused connection, a name not found, a certificate...), else the
// system's text, else the code's number.
std::wstring download_failure_text(HRESULT code);

// Whether url is an https:// link (the scheme in any case).
bool is_secure_link(const std::wstring& url);

// Removes the files of failed transfers that could not be removed when
// they failed; true when none is left.
bool remove_download_leftovers();

// The largest body a download accepts: the storage format's sizes are 32-bit.
constexpr unsigned long long download_size_limit = 0xFFFFFFFFull;

// A new download object for (url, target, progress); target may be empty
// (downloads to a directory), progress may be null.
download_ptr make_download(const wchar_t* url, const wchar_t* target, progress* progress_window);

}  // namespace torv
