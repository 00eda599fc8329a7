#include "grpcclient/session_id.h"

namespace varnok::grpcclient {

base::Error CheckSessionID(std::string_view id) {
  for (size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte > 0x7e) {
      return base::Errorf("session identifier cannot be sent as metadata: byte {:#04x} at offset {}", byte, i);
    }
  }
  return {};
}

}  // namespace varnok::grpcclient
