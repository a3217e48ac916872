/*
 * Tests build IPv4 and ICMP packets by hand to check the parsers, then drive ProbeTable through
 * its matching rules, late and repeated answers, many concurrent waiters and shutdown, and finally
 * check dotted-address resolution. The packet helpers write each host-order address most
 * significant octet first, so kTarget becomes the network-order bytes a socket would deliver.
 * Every table here is built with identifier 7, and every delivered event carries 7 unless a case
 * is meant to be refused for its identifier.
 */
#include "platform/icmp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vd {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Outcome = ProbeTable::Outcome;

constexpr uint32_t kTarget = 0x0a000005;  // 10.0.0.5
constexpr uint32_t kRouter = 0x0a000001;  // 10.0.0.1
constexpr uint32_t kOther = 0x0a000009;   // 10.0.0.9

// An IPv4 header (20 octets, protocol ICMP) from `source` to `dest`.
std::vector<uint8_t> Ipv4Header(uint32_t source, uint32_t dest) {
  // Version 4 with a 20-octet header, TTL 64 and protocol 1; length, identification and checksum
  // stay zero.
  std::vector<uint8_t> h = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
  for (uint32_t a : {source, dest}) {
    // Appends source then destination, high octet first: 0x0a000005 becomes 0a 00 00 05.
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<uint8_t>(a >> shift));
  }
  return h;
}

// Type 0, code 0 and a zero checksum, then identifier and sequence, each high octet first.
std::vector<uint8_t> EchoReply(uint16_t id, uint16_t seq) {
  return {0,
          0,
          0,
          0,
          static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq)};
}

// What a raw socket reads for a router's "destination unreachable" about our
// echo request `id`/`seq` to `target`.
std::vector<uint8_t> RawUnreachableFrom(uint32_t router, uint32_t target, uint16_t id,
                                        uint16_t seq) {
  // The outer header runs from the router to loopback, so the event's source comes from this
  // header and its target from the quoted one below.
  std::vector<uint8_t> p = Ipv4Header(router, 0x7f000001);
  // Type 3 (destination unreachable), code 1, with the checksum and the unused word left zero.
  const std::vector<uint8_t> icmp = {3, 1, 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), icmp.begin(), icmp.end());
  const auto quoted_ip = Ipv4Header(0x7f000001, target);
  p.insert(p.end(), quoted_ip.begin(), quoted_ip.end());
  // The quoted first 8 octets are a real encoded request, which is where the parser reads
  // identifier and sequence.
  const auto request = EncodeEchoRequest(id, seq);
  p.insert(p.end(), request.begin(), request.end());
  return p;
}

TEST(IcmpPacket, EchoRequestHasTypeIdSequenceAndValidChecksum) {
  const auto p = EncodeEchoRequest(0x1234, 0xabcd);
  EXPECT_EQ(p[0], kIcmpEchoRequest);
  EXPECT_EQ(p[1], 0);
  // Identifier and sequence are big-endian at offsets 4 and 6.
  EXPECT_EQ(p[4], 0x12);
  EXPECT_EQ(p[5], 0x34);
  EXPECT_EQ(p[6], 0xab);
  EXPECT_EQ(p[7], 0xcd);
  // A message with its checksum in place sums to zero.
  EXPECT_EQ(InternetChecksum(p.data(), p.size()), 0);
  // RFC 1071's worked example: 0001 f203 f4f5 f6f7 sums to ddf2.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // InternetChecksum returns the complement of the folded sum, hence ~0xddf2 rather than 0xddf2.
  EXPECT_EQ(InternetChecksum(rfc, sizeof rfc), static_cast<uint16_t>(~0xddf2));
}

TEST(IcmpPacket, ParsesRepliesAndQuotedRequestsAndRefusesTheRest) {
  auto raw_reply = Ipv4Header(kTarget, 0x7f000001);
  const auto reply = EchoReply(7, 9);
  raw_reply.insert(raw_reply.end(), reply.begin(), reply.end());
  auto e = ParseRawIcmp(raw_reply.data(), raw_reply.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, IcmpEvent::Kind::kEchoReply);
  EXPECT_EQ(e->identifier, 7);
  EXPECT_EQ(e->sequence, 9);
  EXPECT_EQ(e->source, kTarget);

  // Sequence 10 differs from the reply's 9, so the check proves the values are read from the
  // quoted request.
  const auto error = RawUnreachableFrom(kRouter, kTarget, 7, 10);
  e = ParseRawIcmp(error.data(), error.size());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, IcmpEvent::Kind::kError);
  EXPECT_EQ(e->identifier, 7);
  EXPECT_EQ(e->sequence, 10);
  EXPECT_EQ(e->source, kRouter);
  EXPECT_EQ(e->target, kTarget);

  // The ping socket path parses the bare 8-octet message and takes the source from the argument.
  e = ParsePingSocketReply(reply.data(), reply.size(), kTarget);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sequence, 9);
  EXPECT_EQ(e->source, kTarget);

  // An echo request (our own on loopback), a short packet, an error cut
  // before the quoted request, a header that is not IPv4: nothing.
  auto request = Ipv4Header(0x7f000001, kTarget);
  const auto req = EncodeEchoRequest(7, 9);
  request.insert(request.end(), req.begin(), req.end());
  // Refused in order: type 8, three octets that are shorter than any IPv4 header, an error whose
  // quoted request loses its last 4 octets, and a first octet of 0x60, which is version 6.
  const std::vector<std::vector<uint8_t>> refused = {
      request,
      {0x45, 0, 0},
      std::vector<uint8_t>(error.begin(), error.end() - 4),
      std::vector<uint8_t>(20, 0x60),
  };
  for (const auto& p : refused) {
    // Tracing by size shows which refused packet was accepted.
    SCOPED_TRACE(p.size());
    EXPECT_FALSE(ParseRawIcmp(p.data(), p.size()));
  }
}

TEST(ProbeTable, EachReplyGoesToItsOwnProbe) {
  ProbeTable table(7);
  const auto a = table.Add(kTarget);
  const auto b = table.Add(kOther);
  ASSERT_TRUE(a && b);
  ASSERT_NE(*a, *b);
  // b's reply arrives first and must not settle a.
  EXPECT_TRUE(table.Deliver({IcmpEvent::Kind::kEchoReply, 7, *b, kOther, 0}));
  const auto now = steady_clock::now();
  EXPECT_EQ(table.Wait(*a, now + milliseconds(30)), Outcome::kTimedOut);
  EXPECT_EQ(table.Wait(*b, now + milliseconds(30)), Outcome::kAnswered);
  // Both probes are gone once their Wait returns, whether answered or timed out.
  EXPECT_EQ(table.in_flight(), 0u);
}

TEST(ProbeTable, DeliveryRulesByCase) {
  struct Case {
    const char* name;
    IcmpEvent::Kind kind;
    uint16_t identifier;
    bool same_sequence;
    uint32_t source;
    uint32_t quoted_target;
    bool delivered;
    Outcome outcome;
  };
  // A reply from the wrong address and a router error quoting the probe are both taken but settle
  // it as kNotFromTarget. An error about another target, another identifier or an unknown sequence
  // is refused, so the probe times out.
  const Case cases[] = {
      {"reply from the target", IcmpEvent::Kind::kEchoReply, 7, true, kTarget, 0, true,
       Outcome::kAnswered},
      {"reply from another address", IcmpEvent::Kind::kEchoReply, 7, true, kOther, 0, true,
       Outcome::kNotFromTarget},
      {"router error quoting our request", IcmpEvent::Kind::kError, 7, true, kRouter, kTarget, true,
       Outcome::kNotFromTarget},
      {"error about a request to another target", IcmpEvent::Kind::kError, 7, true, kRouter, kOther,
       false, Outcome::kTimedOut},
      {"reply of another process", IcmpEvent::Kind::kEchoReply, 8, true, kTarget, 0, false,
       Outcome::kTimedOut},
      {"reply for an unknown sequence", IcmpEvent::Kind::kEchoReply, 7, false, kTarget, 0, false,
       Outcome::kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTable table(7);
    const auto seq = table.Add(kTarget);
    ASSERT_TRUE(seq);
    // The uint16_t cast wraps near 65535, yet the result still never equals the probe's sequence.
    const uint16_t s = c.same_sequence ? *seq : static_cast<uint16_t>(*seq + 100);
    EXPECT_EQ(table.Deliver({c.kind, c.identifier, s, c.source, c.quoted_target}), c.delivered);
    EXPECT_EQ(table.Wait(*seq, steady_clock::now() + milliseconds(20)), c.outcome);
  }
}

TEST(ProbeTable, LateReplyAfterTheTimeOutIsNotTakenByTheNextProbe) {
  ProbeTable table(7);
  const auto first = table.Add(kTarget);
  ASSERT_TRUE(first);
  EXPECT_EQ(table.Wait(*first, steady_clock::now() + milliseconds(10)), Outcome::kTimedOut);
  const auto second = table.Add(kTarget);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // The first probe's answer comes late: nobody waits for it.
  EXPECT_FALSE(table.Deliver({IcmpEvent::Kind::kEchoReply, 7, *first, kTarget, 0}));
  EXPECT_EQ(table.Wait(*second, steady_clock::now() + milliseconds(10)), Outcome::kTimedOut);
  // A repeated answer after the first is not taken twice.
  const auto third = table.Add(kTarget);
  EXPECT_TRUE(table.Deliver({IcmpEvent::Kind::kEchoReply, 7, *third, kTarget, 0}));
  // The second delivery for the same sequence is refused even from another source, so the first
  // kAnswered stands.
  EXPECT_FALSE(table.Deliver({IcmpEvent::Kind::kEchoReply, 7, *third, kOther, 0}));
  // A deadline of now still returns the answer already delivered, without waiting.
  EXPECT_EQ(table.Wait(*third, steady_clock::now()), Outcome::kAnswered);
}

TEST(ProbeTable, ManyWaitersOnThreadsEachGetTheirOwnAnswer) {
  ProbeTable table(7);
  constexpr int kProbes = 200;
  std::vector<uint16_t> sequences;
  // Each probe gets its own target, so a reply from kTarget + i fits only probe i.
  for (int i = 0; i < kProbes; ++i) sequences.push_back(*table.Add(kTarget + i));
  std::vector<std::future<Outcome>> waits;
  for (int i = 0; i < kProbes; ++i) {
    // Each wait gets its own thread and a 5 s bound, so a lost wakeup fails slowly instead of
    // hanging.
    waits.push_back(std::async(std::launch::async, [&table, s = sequences[i]] {
      return table.Wait(s, steady_clock::now() + milliseconds(5000));
    }));
  }
  // Answers in reverse order; odd ones from the wrong address.
  for (int i = kProbes - 1; i >= 0; --i) {
    // Odd probes are answered by kRouter, which is not their target, so they end kNotFromTarget.
    const uint32_t source = i % 2 ? kRouter : kTarget + i;
    ASSERT_TRUE(table.Deliver({IcmpEvent::Kind::kEchoReply, 7, sequences[i], source, 0}));
  }
  for (int i = 0; i < kProbes; ++i) {
    EXPECT_EQ(waits[i].get(), i % 2 ? Outcome::kNotFromTarget : Outcome::kAnswered) << i;
  }
}

TEST(ProbeTable, ShutdownWakesWaitersAndRefusesNewProbes) {
  ProbeTable table(7);
  const auto seq = table.Add(kTarget);
  auto wait = std::async(std::launch::async, [&] {
    return table.Wait(*seq, steady_clock::now() + std::chrono::seconds(30));
  });
  // Gives the waiter time to block, so Shutdown has to wake a sleeping wait.
  std::this_thread::sleep_for(milliseconds(10));
  table.Shutdown();
  EXPECT_EQ(wait.get(), Outcome::kShutDown);
  // After Shutdown, Add returns nothing.
  EXPECT_FALSE(table.Add(kTarget));
}

TEST(ResolveIpv4, DottedAddressesNeedNoLookup) {
  EXPECT_EQ(ResolveIpv4("127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(ResolveIpv4("10.1.2.3"), 0x0a010203u);
  EXPECT_FALSE(ResolveIpv4(""));
}

}  // namespace
}  // namespace vd
