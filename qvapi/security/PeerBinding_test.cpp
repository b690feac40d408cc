/*
 * Exercises address binding and numeric resolution with names served from memory, so no test
 * depends on the host's name service. The fixture configures a small cluster with an adapter, an
 * unresolvable alias and a machine that claims another's address, and its tests bind peers against
 * that table or replace it. The remaining tests build their own binding or resolver to cover the
 * unconfigured state, a local machine outside the cluster and the numeric-only resolver.
 */
#include "qvapi/security/PeerBinding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Resolves from a table, as a test's hosts file would.
class TableResolver : public AddressResolver {
 public:
  std::map<std::string, std::vector<std::string>> table;
  int resolve(const char* name, std::vector<string>& out) override {
    auto it = table.find(name);
    // Makes configure() report the name as unresolved; an entry with an empty list would count as
    // resolved.
    if (it == table.end()) return -1;
    for (const auto& a : it->second) out.push_back(string(a.c_str()));
    return static_cast<int>(it->second.size());
  }
};

class PeerBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver.table = {
        {"cm", {"127.0.0.2"}},    {"cm-adapter", {"10.1.0.2", "fd00::2"}},
        {"node1", {"127.0.0.3"}}, {"here", {"192.0.2.10"}},
        {"thief", {"127.0.0.3"}},
    };
    std::vector<ClusterMachineNames> machines = {
        {"cm", {"cm-adapter"}},
        {"node1", {"gone-alias"}},
        {"here", {}},
        {"late", {"thief"}},
    };
    std::vector<string> unresolved;
    binding.configure(machines, "here", resolver, &unresolved);
    ASSERT_EQ(unresolved.size(), 2u);  // "gone-alias" and "late"
  }
  TableResolver resolver;
  PeerBinding binding;
};

TEST_F(PeerBindingTest, BindsAddressesToMachines) {
  struct Case {
    const char* address;
    Transport transport;
    const char* machine;  // null = failed validation
  } cases[] = {
      {"127.0.0.2", Transport::Tcp, "cm"},
      {"10.1.0.2", Transport::Tcp, "cm"},  // adapter address
      {"fd00::2", Transport::Tcp, "cm"},
      {"fd00:0:0::2", Transport::Tcp, "cm"},       // another spelling of the same address
      {"::ffff:127.0.0.2", Transport::Tcp, "cm"},  // IPv4-mapped
      {"127.0.0.3", Transport::Tcp, "node1"},      // first claim wins over "thief"
      {"127.0.0.1", Transport::Tcp, "here"},       // unclaimed loopback: the local machine
      {"::1", Transport::Tcp, "here"},
      {"", Transport::Unix, "here"},
      {"198.51.100.7", Transport::Tcp, nullptr},
      {"not an address", Transport::Datagram, nullptr},
  };
  // The name is compared only for validated peers, since a failed one still carries its address
  // text as name.
  for (const Case& c : cases) {
    PeerMachine m = binding.bind(c.address, c.transport);
    if (c.machine == nullptr) {
      EXPECT_TRUE(m.failedValidation()) << c.address;
    } else {
      EXPECT_FALSE(m.failedValidation()) << c.address;
      EXPECT_EQ(m.name, c.machine) << c.address;
    }
  }
}

TEST_F(PeerBindingTest, BindsSocketAddresses) {
  struct sockaddr_in in {};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.0.2", &in.sin_addr);
  PeerMachine m = binding.bind(reinterpret_cast<sockaddr*>(&in), sizeof in, Transport::Tcp);
  EXPECT_EQ(m.name, "cm");
  EXPECT_EQ(m.index, 0);
  // No address is needed: a Unix peer gets the local machine, here with index 2 from its place in
  // the list.
  PeerMachine u = binding.bind(nullptr, 0, Transport::Unix);
  EXPECT_EQ(u.name, "here");
  EXPECT_EQ(u.index, 2);
}

TEST_F(PeerBindingTest, ReconfigurationReplacesTheTable) {
  resolver.table["node1"] = {"127.0.0.9"};
  // The new table replaces the old one whole, so cm's addresses are forgotten; node1 is now also
  // the local machine.
  binding.configure({{"node1", {}}}, "node1", resolver);
  EXPECT_TRUE(binding.bind("10.1.0.2", Transport::Tcp).failedValidation());
  // 127.0.0.2 is no longer claimed, so it is just a loopback peer: the local machine.
  EXPECT_EQ(binding.bind("127.0.0.2", Transport::Tcp).name, "node1");
  EXPECT_EQ(binding.bind("127.0.0.9", Transport::Tcp).name, "node1");
  EXPECT_EQ(binding.bind("127.0.0.1", Transport::Tcp).name, "node1");
}

TEST(PeerBinding, UnconfiguredBindingValidatesNobody) {
  PeerBinding b;
  EXPECT_TRUE(b.bind("127.0.0.1", Transport::Tcp).failedValidation());
  EXPECT_TRUE(b.bind("", Transport::Unix).failedValidation());
}

TEST(PeerBinding, LocalMachineOutsideTheClusterIsNotValidated) {
  TableResolver r;
  r.table = {{"a", {"127.0.0.5"}}};
  PeerBinding b;
  // elsewhere is not in the list, so the local entry keeps index -1 and the loopback peer falls to
  // it without being validated.
  b.configure({{"a", {}}}, "elsewhere", r);
  EXPECT_TRUE(b.bind("127.0.0.1", Transport::Tcp).failedValidation());
}

// Numeric addresses stand for themselves in their canonical form; names resolve to nothing.
TEST(NumericAddressResolver, AnswersNumericAddressesOnly) {
  // The refused rows show how strict the parsing is: three parts or a trailing space make no
  // numeric address, and localhost is not looked up.
  struct Case {
    const char* name;
    const char* address;  // nullptr: does not resolve
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::1", "::1"},
      {"FD00:0:0::2", "fd00::2"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"hostA", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.7 ", nullptr},
      {nullptr, nullptr},
  };
  NumericAddressResolver r;
  for (const Case& c : cases) {
    std::vector<string> out = {string("kept")};
    int n = r.resolve(c.name, out);
    const char* label = c.name ? c.name : "null";
    if (c.address == nullptr) {
      EXPECT_LT(n, 0) << label;
      EXPECT_EQ(out.size(), 1u) << label;
    } else {
      EXPECT_EQ(n, 1) << label;
      ASSERT_EQ(out.size(), 2u) << label;
      EXPECT_STREQ(out[1].c_str(), c.address) << label;
    }
    EXPECT_STREQ(out[0].c_str(), "kept") << label;  // appends, never replaces
  }
}

}  // namespace
