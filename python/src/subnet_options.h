// The subnet options of the `ZorMesh` constructor (authorities, attachment,
// control channel, exports) read into one record, and the one conversion of
// a subnet failure into `SubnetProvisionError` with its `kind` attribute.
//
// Every subnet rule (hex ids, levels, depth, access, duplicates, empty
// names, zero lifetimes) raises SubnetProvisionError "subnet:<kind>";
// missing keys raise KeyError, wrong value types TypeError, integer ranges
// OverflowError, a bad control channel ValueError. Nothing partial is
// returned. Interpreter lock held.
#pragma once

#include "errors.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/name.h"
#include "identity/subnet_authority.h"
#include "identity/subnet_error.h"
#include "identity/subnet_id.h"
#include "mesh/config.h"

namespace zor::py {

// The node's named exports, ordered by the names' bytes.
using SubnetExportMap = std::map<std::string, mesh::SubnetExportConfig>;

struct SubnetMeshOptions {
  std::vector<identity::SubnetAuthorityConfig> authorities;  // input order
  std::optional<identity::SubnetId> attachment;
  std::optional<channel::ChannelName> control_channel;
  SubnetExportMap exports;
};

// SubnetProvisionError(message); when "subnet:" occurs in the message, the
// text after its first occurrence up to ':' , white space or the end (if
// not empty) becomes the instance's `kind`.
PyErr subnet_provision_error(std::string_view message);
PyErr subnet_kind_error(identity::SubnetErrorKind kind);

// Levels as bytes; the first level above 255 is invalid_path_level. No
// length rule here.
PyResult<std::vector<uint8_t>> path_levels_to_bytes(const std::vector<uint32_t>& levels);

// A sequence of ints (a str refused), each an unsigned 32-bit value. Absent
// (nullptr or None) gives nothing.
PyResult<std::optional<std::vector<uint32_t>>> opt_u32_sequence(PyObject* v, const char* name);

// `authorities` and `exports` are lists or nullptr (the constructor checked
// their type); the attachment and control channel come converted.
PyResult<SubnetMeshOptions> parse_subnet_mesh_options(PyObject* authorities,
                                                      const std::optional<std::vector<uint32_t>>& attachment,
                                                      const std::optional<std::string>& control_channel,
                                                      PyObject* exports);

}  // namespace zor::py
