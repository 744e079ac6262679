// SocketAddr <-> Asio's UDP endpoint, for the few places that hand an
// address to an Asio socket. Kept apart from base/socket_addr.h so that
// headers which only carry addresses do not pull in Asio.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "base/socket_addr.h"

namespace zor::net {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

UdpEndpoint to_endpoint(const SocketAddr& a);
SocketAddr from_endpoint(const UdpEndpoint& e);

}  // namespace zor::net
