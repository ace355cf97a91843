// The name of this machine, as its system gives it: what names an
// instance's own files on storage that several machines share.
#pragma once

#include <string>

namespace moxf {

// The host name; "localhost" when the system gives none.
std::string HostName();

}  // namespace moxf
