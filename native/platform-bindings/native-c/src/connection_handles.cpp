/*
 * Holds the process-wide table of connection handles and turns a token into shared ownership of
 * its connection record.
 */
#include "connection_handles.hpp"

namespace quillmere {

ConnectionRegistry& connection_registry() {
  static ConnectionRegistry* registry = new ConnectionRegistry(kConnectionRegistryNames);
  return *registry;
}

Result<std::shared_ptr<AbiConnection>> lookup_connection(std::uint64_t token) {
  return connection_registry().lookup(token);
}

}  // namespace quillmere
