// The node's own fold entry rebuilt at once with a "zrpc:{name}" tag for
// every service it serves, whatever the service's access class, so
// capability queries made on the node itself find a service as soon as it
// is served. Nothing is sent: peers learn of the services from the node's
// next real announcement.
//
// The record: the node's id and entity, the next version of the one
// announcement counter (regular builds use it too, so versions keep
// increasing across both), the wall clock in nanoseconds (0 before the
// epoch), a 300 s lifetime, hop count 0, the owner certificate when the
// node's authority vouches for it at this second, and the caller's last
// capability set plus the service tags (a tag the set holds already stays
// once; a name the tag parser refuses adds nothing). Every other field
// stays empty. The caller's set is read, never written back.
#pragma once

namespace zor::mesh {

struct AnnounceContext;

void advertise_rpc_service(const AnnounceContext& ctx);

}  // namespace zor::mesh
