#include "tftp/tftp_name.h"

#include <gtest/gtest.h>

#include <string>

#include "tftp/tftp_netascii.h"

namespace vd {
namespace {

using namespace std::string_literals;

TEST(TftpFileName, KeepsTheLastComponent) {
  const struct {
    const char* requested;
    const char* reduced;
    bool served;
  } cases[] = {
      {"dev1.cfg", "dev1.cfg", true},
      {"cfg/dev1.cfg", "dev1.cfg", true},
      {"..\\..\\dev1.cfg", "dev1.cfg", true},
      {"C:\\x\\dev1.cfg", "dev1.cfg", true},
      {"a/b/c.bin", "c.bin", true},
      {"/etc/shadow", "shadow", true},
      {"../..//boot.ini", "boot.ini", true},
      {"C:boot.ini", "boot.ini", true},
      {"x:y\\z:w", "w", true},
      {".hidden", ".hidden", true},
      {"...", "...", true},
      {"dir/", "", false},
      {"C:", "", false},
      {"", "", false},
      {".", ".", false},
      {"..", "..", false},
      {"a/..", "..", false},
      {"x\\.", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(ReduceTftpFileName(c.requested), c.reduced);
    const auto served = TftpRootFileName(c.requested);
    EXPECT_EQ(served.has_value(), c.served);
    if (served) {
      EXPECT_EQ(*served, c.reduced);
    }
  }
}

TEST(Netascii, LineEndsBecomeCrLfAndLoneCrBecomesCrNul) {
  std::string wire;
  AppendNetascii("a\nb\rc\r\n", wire);
  EXPECT_EQ(wire, "a\r\nb\r\0c\r\0\r\n"s);
}

TEST(Netascii, DecodesAcrossEveryBlockBoundary) {
  const std::string locals[] = {"line1\nline2\n", "cr\ralone\r", "\r\n\n\r\r\0x"s, "no ends", ""};
  for (const auto& local : locals) {
    SCOPED_TRACE(local);
    std::string wire;
    AppendNetascii(local, wire);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      NetasciiDecoder decoder;
      std::string out;
      decoder.Decode(std::string_view(wire).substr(0, cut), out);
      decoder.Decode(std::string_view(wire).substr(cut), out);
      decoder.Finish(out);
      EXPECT_EQ(out, local) << "cut at " << cut;
    }
  }
}

TEST(Netascii, ToleratesBareCrAndLfFromSloppyClients) {
  NetasciiDecoder decoder;
  std::string out;
  decoder.Decode("a\rb\nc\r", out);
  decoder.Finish(out);
  EXPECT_EQ(out, "a\rb\nc\r");
}

}  // namespace
}  // namespace vd
