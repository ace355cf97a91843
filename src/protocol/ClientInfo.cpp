// Helpers of the client record; see ClientInfo.h.
#include "protocol/ClientInfo.h"

namespace moxf {

std::string CutText(const std::string& AText, size_t AMax) {
  size_t end = AText.find('\0');
  if (end == std::string::npos) end = AText.size();
  return AText.substr(0, end < AMax ? end : AMax);
}

}  // namespace moxf
