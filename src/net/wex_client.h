#pragma once

#include "primitives/counted_ptr.h"
#include "xml/xml.h"

namespace torv {
namespace wex {

// Asks the registration service (SOAP over HTTPS, port 443) for the online
// package root URL, sending the markup of request as the body. Null after a
// failure, which the user has been told about; the user may retry a failed
// connection as often as wanted.
allocator::counted_ptr<wchar_t> get_online_package_root_url(xml::node_ptr request);

}  // namespace wex
}  // namespace torv
