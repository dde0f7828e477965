/*
 * Holds the English wording of message keys in one constant table and answers searches in it. A
 * caller gets either the whole table with its length or the text of a single key. message_by_name
 * in catalog.cpp asks here last, after the package's catalogs had no text. What is returned points
 * at constant static data, so it stays valid for the whole run, is not to be freed and can be read
 * from several threads without a lock.
 */
#include "l10n/builtin_texts.h"

#include <cwchar>

// Portable: torv-pack writes its catalog template from the same table.

namespace torv {
namespace {

// Searches take the first row whose key matches, so a second row with the same key would never be
// found by them. Neighbouring literals, as in seal_broken, join into one string: the blank before
// the first closing quote is part of the text.
const builtin_text_entry table[] = {
    // The window.
    {L"default_title", L"Setup"},
    {L"extracting_configuration_files", L"Unpacking the setup files..."},
    {L"download_configuration_files", L"Downloading the configuration..."},
    {L"download_startup_files", L"Downloading the setup files"},
    {L"processing_configuration", L"Processing the configuration..."},
    {L"button_cancel", L"Cancel"},
    {L"button_connection_settings", L"Connection settings"},
    // Downloads: the prompt, then the cause.
    {L"failed_to_download", L"The download failed:"},
    {L"unknown_error", L"unknown error."},
    {L"download_timed_out", L"the server sent too little for too long."},
    {L"download_cut_short", L"the server ended the transfer too early."},
    {L"download_too_large", L"the file is larger than the server announced or than 4 GB."},
    {L"download_insecure_redirect",
     L"the secure (https://) link was redirected to an insecure address, which is refused."},
    {L"download_disk_full", L"there is not enough free disk space for it."},
    {L"download_connection_refused", L"the server refused the connection."},
    {L"download_no_answer", L"the server closed the connection without an answer."},
    {L"download_host_not_found", L"the server's name could not be found."},
    {L"download_secure_connection_failed",
     L"no secure connection could be made: the server's certificate was not accepted."},
    {L"download_proxy_authentication", L"the proxy server asks for a user name and password."},
    {L"download_not_found", L"the file was not found on the server."},
    {L"download_http_status", L"the server answered with HTTP status"},
    {L"download_error_code", L"the network reported error"},
    {L"press_retry", L"Press Retry to change the connection settings and try again."},
    {L"failed_to_create", L"Could not create the directory"},
    {L"cant_get_product", L"The product description could not be downloaded."},
    {L"failed_to_connect_to_wex", L"The registration service cannot be reached."},
    {L"failed_to_connect_to_wex_final", L"The registration service cannot be reached. Setup ends."},
    // Why a run stops.
    {L"failed_to_extract", L"The setup files could not be unpacked."},
    {L"not_enough_space", L"There is not enough free disk space to unpack the files:"},
    {L"damaged_package", L"The installation package is damaged or incomplete. Please download it again."},
    {L"seal_broken",
     L"The installation package was changed after it was signed. Please download it again from its "
     L"publisher."},
    {L"nothing_to_run",
     L"This installation package contains nothing to install. Please tell its publisher, or download the "
     L"package again from the publisher's site."},
    {L"setup_signature_invalid",
     L"The setup program in this package does not carry its publisher's valid signature, so it was not "
     L"started. Please download the package again from its publisher."},
    {L"archive_pin_mismatch",
     L"The configuration that was downloaded for this installation is not the one its publisher named, so "
     L"it was not used. Please try again later; if it fails again, tell the publisher."},
    {L"setup_not_started",
     L"The setup program could not be started. Please try again; if it fails again, download the package "
     L"again from its publisher. The system reports:"},
};

}  // namespace

// The table has no closing row, so a caller that walks it needs count to know where to stop.
const builtin_text_entry* builtin_texts(std::size_t* count) {
    // Size of the array over the size of one row: a new row is counted without any other edit. A
    // null count is allowed for a caller that wants only the rows.
    if (count != nullptr) *count = sizeof(table) / sizeof(table[0]);
    return table;
}

// The comparison is exact and minds case: "button_cancel" gives "Cancel", "Button_Cancel" gives
// null.
const wchar_t* builtin_text(const wchar_t* key) {
    // wcscmp must not be given a null pointer.
    if (key == nullptr) return nullptr;
    for (const builtin_text_entry& entry : table)
        if (std::wcscmp(entry.key, key) == 0) return entry.english;
    // Null, not the key, marks a miss: message_by_name then falls back to the key itself.
    return nullptr;
}

}  // namespace torv
