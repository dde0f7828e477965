# Sources that handle only bytes and strings (no Win32). They are compiled into
# both builds: the Windows product and the native host build (tools, fast
# tests, fuzzers). Paths are relative to src/.
set(TORV_PORTABLE_SOURCES
  options/command_line.cpp
  bytes/byte_source.cpp
  bytes/pe_image.cpp
  bytes/sha256.cpp
  l10n/builtin_texts.cpp
  archive/zip_reader.cpp
  archive/zip_entry_data.cpp
  archive/file_names.cpp
  archive/solid_stream.cpp
  net/response_headers.cpp
  net/transfer_rate.cpp
  package/content_pin_format.cpp
  package/seal_format.cpp
  package/storage_format.cpp
  package/storage_writer.cpp
  package/pe_resources.cpp
  package/branding.cpp
)

# Of those, the ones that only the builder uses (branding): left out of the
# product, whose every source is linked in.
set(TORV_BUILDER_ONLY_SOURCES
  package/pe_resources.cpp
  package/branding.cpp
)

# Tests of those sources, relative to tests/. They build natively into
# torv_host_tests and, like every *_test.cpp, into the Windows test programs.
set(TORV_PORTABLE_TESTS
  options/command_line_test.cpp
  bytes/byte_source_test.cpp
  archive/zip_reader_test.cpp
  archive/solid_stream_test.cpp
  net/response_headers_test.cpp
  net/transfer_rate_test.cpp
  package/content_pin_format_test.cpp
  package/seal_format_test.cpp
  package/storage_format_test.cpp
  package/storage_writer_test.cpp
  package/pe_resources_test.cpp
  package/branding_test.cpp
)
