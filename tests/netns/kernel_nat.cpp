#include "netns/kernel_nat.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace zor::netns {
namespace {

constexpr const char* kInnerEnv = "ZOR_NETNS_INNER";

bool runs(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string nat_rules(NatKind kind, int lan, unsigned loss) {
    std::ostringstream r;
    r << "table ip zornat {\n";
    r << "  chain post {\n    type nat hook postrouting priority 100;\n    oifname \"wan\" masquerade"
      << (kind == NatKind::Symmetric ? " fully-random" : "") << "\n  }\n";
    if (kind == NatKind::FullCone) {
        r << "  chain pre {\n    type nat hook prerouting priority -100;\n"
          << "    iifname \"wan\" udp dport 1024-65535 dnat to 10.0." << lan << ".2\n  }\n";
    }
    r << "  chain wan_forward {\n    type filter hook forward priority 0;\n";
    if (loss > 0) r << "    numgen random mod 100 < " << loss << " drop\n";
    // A full cone takes unsolicited datagrams to mapped ports (its dnat);
    // the others refuse whatever the WAN starts.
    if (kind != NatKind::FullCone) r << "    iifname \"wan\" ct state new drop\n";
    r << "  }\n";
    r << "  chain wan_input {\n    type filter hook input priority 0;\n    iifname \"wan\" ct state new drop\n  }\n";
    r << "}\n";
    return r.str();
}

}  // namespace

std::optional<int> enter_private_namespaces(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return std::nullopt;
    }
    if (std::getenv(kInnerEnv)) {
        if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) {
            std::perror("SKIP: cannot mount a tmpfs on /run in the private mount namespace");
            return 77;
        }
        if (!runs("nft --version") || !runs("ip -V")) {
            std::fprintf(stderr, "SKIP: nftables (nft) or iproute2 (ip) is not installed\n");
            return 77;
        }
        if (!runs("nft list ruleset")) {
            std::fprintf(stderr, "SKIP: nftables is refused in an unprivileged network namespace\n");
            return 77;
        }
        return std::nullopt;
    }
    if (!runs("unshare -rnm true")) {
        std::fprintf(stderr, "SKIP: the kernel refuses unprivileged user namespaces (unshare -rnm failed)\n");
        return 77;
    }
    ::setenv(kInnerEnv, "1", 1);
    std::vector<char*> args;
    std::string unshare = "unshare", flags = "-rnm", self = "/proc/self/exe";
    // The kernel resolves /proc/self/exe to this binary before unshare runs.
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = 0;
        self = path;
    }
    args.push_back(unshare.data());
    args.push_back(flags.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp("unshare", args.data());
        std::_Exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) < 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::optional<std::string> build_network(const NatSpec& spec) {
    tear_down_network();
    std::ostringstream s;
    s << "set -e\n";
    s << "for n in pub natA natB hostA hostB hostC hostD; do ip netns add $n; ip -n $n link set lo up; done\n";
    s << "ip -n pub link add br0 type bridge; ip -n pub link set br0 up\n";
    s << "wan() { ip link add $2 netns $1 type veth peer name p-$1 netns pub;"
         " ip -n pub link set p-$1 master br0; ip -n pub link set p-$1 up;"
         " ip -n $1 addr add $3/24 dev $2; ip -n $1 link set $2 up; }\n";
    s << "wan natA wan 203.0.113.1; wan natB wan 203.0.113.2; wan hostC eth0 203.0.113.10; wan hostD eth0 "
         "203.0.113.11\n";
    s << "lan() { ip link add lan netns $1 type veth peer name eth0 netns $2;"
         " ip -n $1 addr add 10.0.$3.1/24 dev lan; ip -n $1 link set lan up;"
         " ip -n $2 addr add 10.0.$3.2/24 dev eth0; ip -n $2 link set eth0 up;"
         " ip -n $2 route add default via 10.0.$3.1;"
         " ip netns exec $1 sysctl -qw net.ipv4.ip_forward=1; }\n";
    s << "lan natA hostA 1; lan natB hostB 2\n";
    const std::string dir = "/run/zor-netns";
    s << "mkdir -p " << dir << "\n";
    s << "ip netns exec natA nft -f " << dir << "/natA.nft\n";
    s << "ip netns exec natB nft -f " << dir << "/natB.nft\n";
    if (!runs("mkdir -p " + dir)) return "cannot make " + dir;
    std::ofstream(dir + "/natA.nft") << nat_rules(spec.a, 1, spec.loss_percent);
    std::ofstream(dir + "/natB.nft") << nat_rules(spec.b, 2, spec.loss_percent);
    std::ofstream(dir + "/build.sh") << s.str();
    const std::string log = dir + "/build.log";
    if (std::system(("bash " + dir + "/build.sh >" + log + " 2>&1").c_str()) != 0) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return "building the network failed: " + text.str();
    }
    return std::nullopt;
}

void tear_down_network() { (void)runs("ip -all netns delete"); }

bool add_loss(const std::string& ns, unsigned percent) {
    return runs("ip netns exec " + ns + " nft insert rule ip zornat wan_forward numgen random mod 100 \\< " +
                std::to_string(percent) + " drop");
}

int udp_socket_in(const std::string& ns, const SocketAddr& addr) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        const uint32_t len = to_sockaddr(addr, ss);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            ::close(fd);
            fd = -1;
        }
        (void)::setns(home, CLONE_NEWNET);
    }
    if (home >= 0) ::close(home);
    if (target >= 0) ::close(target);
    return fd;
}

}  // namespace zor::netns
