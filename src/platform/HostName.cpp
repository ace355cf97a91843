// The machine's name; see HostName.h.
#include "platform/HostName.h"

#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace moxf {

// Takes the name from the environment on Windows and from gethostname elsewhere; a failed or empty
// answer becomes "localhost".
std::string HostName() {
#ifdef _WIN32
  const char* name = std::getenv("COMPUTERNAME");
  return name && *name ? name : "localhost";
#else
  // The last byte stays zero, so even a cut name is terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
#endif
}

}  // namespace moxf
