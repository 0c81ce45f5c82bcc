// Wake-on-LAN: this machine's local networks, and the magic packets that
// wake a sleeping machine on one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"

namespace qm::wol {

// One local network: interface name, hardware address and own IPv4 prefix.
using Iface = client::Iface;

// The machine's local networks that a machine to wake may sit on: up, not
// loopback, a 6-byte hardware address, not a virtual interface, private IPv4
// addresses with a prefix of 8 to 30 bits; at most about 8.
std::vector<Iface> Ifaces();

// One interface as the system lists it, for the selection of Ifaces.
struct SystemIface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::uint8_t> mac;
  std::vector<netaddr::Prefix> addrs;  // addresses with their mask lengths
};
// The selection of Ifaces over a list.
std::vector<Iface> selectIfaces(const std::vector<SystemIface>& system);

// True when the lower-cased name begins with a virtual interface's prefix.
bool isVirtual(std::string_view name);

// The directed broadcast address of the network: every host bit set.
netaddr::Addr broadcast(const netaddr::Addr& addr, int bits);

// The 102-byte magic packet: six 0xFF bytes, then the address 16 times.
std::array<std::uint8_t, 102> MagicPacket(const std::array<std::uint8_t, 6>& mac);

// Sends magic packets for every hardware address on every local network that
// matches one of the networks (same length, same network address): three
// passes 200 ms apart, each to the directed broadcast and to
// 255.255.255.255, ports 9 and 7. Returns the number of networks where a
// packet went out. The pauses wait on ctx's clock.
errors::Expected<int> Wake(const task::Context& ctx, const std::vector<std::string>& macs,
                           const std::vector<std::string>& networks, const std::vector<Iface>& lan);

}  // namespace qm::wol
