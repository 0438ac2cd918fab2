/*
 * Tests the auth handshake frames. WriteAuth and ReadAuth each hold an AuthFrame to 8192 bytes.
 * ReadAuthExpect checks a frame's kind and decodes its payload into a caller's record. Further
 * tests pin the exact JSON each record puts on the wire and how FitExtensions trims an extension
 * list by count and encoded size. The writers record their bytes and Write calls, so a refused
 * frame can be shown to write nothing; the readers are fed frames from frame_testing::Frame or
 * from a socket pair.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/protocol/frame_testing.h"
#include "core/protocol/handshake.h"

namespace vormel::protocol {
namespace {

using frame_testing::Frame;

// A hello whose encoded AuthFrame is exactly `size` bytes.
AuthHello HelloOfFrameSize(std::size_t size) {
  // Measures the frame with one empty key, then pads that key with 'k'. JSON writes 'k' as a
  // single byte, so the frame grows by exactly the padding. size must be at least the measured
  // base length.
  AuthHello h;
  h.user = "alice";
  h.pubkeys = {""};
  auto base = json::Marshal(AuthFrame{"auth.hello", json::Raw{*json::Marshal(h)}});
  h.pubkeys[0] = std::string(size - base->size(), 'k');
  return h;
}

TEST(WriteAuth, SizeLimit) {
  StringWriter w;
  // 8192 bytes of frame is accepted and sent in a single Write; 8196 is the 4-byte length head
  // plus those 8192 bytes.
  ASSERT_TRUE(WriteAuth(w, KindHello, HelloOfFrameSize(8192)));
  EXPECT_EQ(w.Data().size(), 8196u);
  EXPECT_EQ(w.Calls(), 1);

  StringWriter refused;
  // One byte over the limit is refused before anything reaches the writer.
  auto st = WriteAuth(refused, KindHello, HelloOfFrameSize(8193));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: auth payload too large (8193 bytes, max 8192) \xe2\x80\x94 offer fewer keys");
  EXPECT_EQ(refused.Calls(), 0);
}

TEST(ReadAuth, RefusesFramesOver8192) {
  // What a writer without the check would send: 8193 bytes of AuthFrame.
  auto text = *json::Marshal(AuthFrame{"auth.hello", json::Raw{*json::Marshal(HelloOfFrameSize(8193))}});
  ASSERT_EQ(text.size(), 8193u);
  StringReader r(Frame(text));
  auto f = ReadAuth(r);
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), ErrFrameTooLarge));
  EXPECT_EQ(f.error().Text(), "protocol: frame exceeds MaxFrame: 8193 bytes (max 8192)");

  // Exactly 8192 bytes still passes, so the reader's cap is inclusive.
  auto ok = *json::Marshal(AuthFrame{"auth.hello", json::Raw{*json::Marshal(HelloOfFrameSize(8192))}});
  StringReader r2(Frame(ok));
  EXPECT_TRUE(ReadAuth(r2));
}

TEST(Handshake, RoundTripOverSocket) {
  int fds[2];
  // A connected stream pair. All three frames are written before the daemon side reads, and they
  // come out in write order.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdWriter client_w(fds[0]);
  FdReader daemon_r(fds[1]);

  AuthHello hello;
  hello.user = "alice";
  hello.pubkeys = {"ssh-ed25519 AAAAC3Nza alice@laptop"};
  hello.v = 1;
  hello.client_kind = "cli";
  hello.client_via = "ssh";
  ASSERT_TRUE(WriteAuth(client_w, KindHello, hello));
  AuthSignResponse resp;
  // The zero and 0xff bytes check that the signature survives as binary.
  resp.sig = {0, 0, 0, 1, 'x', 0xff};
  ASSERT_TRUE(WriteAuth(client_w, KindSignResponse, resp));
  // A kind with no record writes a frame without a payload, which ReadAuth returns with an empty
  // payload.
  ASSERT_TRUE(WriteAuth(client_w, KindSignResponse));

  AuthHello got;
  ASSERT_TRUE(ReadAuthExpect(daemon_r, KindHello, &got));
  EXPECT_EQ(got.user, "alice");
  EXPECT_EQ(got.pubkeys, hello.pubkeys);
  EXPECT_EQ(got.v, 1);
  EXPECT_EQ(got.client_via, "ssh");
  AuthSignResponse got_resp;
  ASSERT_TRUE(ReadAuthExpect(daemon_r, KindSignResponse, &got_resp));
  EXPECT_EQ(got_resp.sig, resp.sig);
  auto bare = ReadAuth(daemon_r);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, "auth.sign-response");
  EXPECT_TRUE(bare->payload.empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Handshake, WireForms) {
  StringWriter w;
  AuthHello hello;
  hello.user = "alice";
  ASSERT_TRUE(WriteAuth(w, KindHello, hello));
  AuthSignRequest req{"ssh-ed25519 AAAA", {1, 2, 3, 0xfb}};
  ASSERT_TRUE(WriteAuth(w, KindSignRequest, req));
  AuthResult fail;
  fail.error = "authentication failed";
  ASSERT_TRUE(WriteAuth(w, KindResult, fail));
  AuthResult ok;
  ok.ok = true;
  ok.v = 1;
  ok.server_version = "dev";
  ok.host_fp = HostFP("abc");
  ok.extensions = {{"git", "1.0.0", true, {"push"}}};
  ASSERT_TRUE(WriteAuth(w, KindResult, ok));
  // An empty pubkeys list goes out as null and unset optional members are left out. The request's
  // bytes travel as base64 text, and a failed result still spells out ok:false.
  EXPECT_EQ(w.Data(),
            Frame(R"({"kind":"auth.hello","payload":{"user":"alice","pubkeys":null}})") +
                Frame(R"({"kind":"auth.sign-request","payload":{"pubkey":"ssh-ed25519 AAAA","data":"AQID+w=="}})") +
                Frame(R"({"kind":"auth.result","payload":{"ok":false,"error":"authentication failed"}})") +
                Frame(R"({"kind":"auth.result","payload":{"ok":true,"v":1,"server_version":"dev",)"
                      R"("host_fp":"dcbcea90e28a3cb7","extensions":[{"name":"git","version":"1.0.0",)"
                      R"("service":true,"actions":["push"]}]}})"));
}

TEST(ReadAuthExpect, Refusals) {
  // Four frames are read in order: wrong kind, missing kind, a payload of the wrong type, and a
  // frame with no payload. Each refused read has still consumed its frame, so the next call sees
  // the next frame.
  StringReader r(Frame(R"({"kind":"auth.result","payload":{"ok":true}})") + Frame(R"({"payload":{}})") +
                 Frame(R"({"kind":"auth.hello","payload":{"user":5}})") + Frame(R"({"kind":"auth.hello"})"));
  AuthHello h;
  auto st = ReadAuthExpect(r, KindHello, &h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: expected auth frame \"auth.hello\", got \"auth.result\"");
  st = ReadAuthExpect(r, KindHello, &h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(ErrEmptyAuthKind));
  EXPECT_EQ(st.error().Text(), "protocol: auth frame has empty kind");
  st = ReadAuthExpect(r, KindHello, &h);
  ASSERT_FALSE(st);
  // The decoder's error is passed through unchanged.
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into Go struct field AuthHello.user of type string");
  // Without a target the payload is not looked at, even when it is absent.
  EXPECT_TRUE(ReadAuthExpect(r, KindHello));
}

TEST(FitExtensions, CountSizeAndValidity) {
  std::vector<ExtensionInfo> many;
  for (int i = 0; i < 20; ++i) many.push_back({"e" + std::to_string(i), "1.0.0", false, {}});
  // BAD goes in at index 1. The expected result skips it and keeps the first 16 other entries in
  // order, which is why index 1 still holds e1.
  many.insert(many.begin() + 1, ExtensionInfo{"BAD", "1.0.0", false, {}});
  auto fitted = FitExtensions(many);
  ASSERT_EQ(fitted.size(), 16u);
  EXPECT_EQ(fitted[0].name, "e0");
  EXPECT_EQ(fitted[1].name, "e1");
  EXPECT_EQ(fitted[15].name, "e15");

  // Entries of about 1 KiB each: the fourth would pass 4096 bytes; the small
  // one behind it is not taken either.
  std::vector<ExtensionInfo> big;
  for (int i = 0; i < 5; ++i) {
    ExtensionInfo e{"big" + std::to_string(i), "1.0.0", false, {}};
    for (int a = 0; a < 16; ++a) e.actions.push_back("a" + std::to_string(a) + std::string(56, 'x'));
    big.push_back(e);
  }
  big.insert(big.begin() + 4, ExtensionInfo{"small", "1.0.0", false, {}});
  auto one = *json::Marshal(std::vector<ExtensionInfo>{big[0]});
  // Pins one entry's encoded size between 4096/4 and 4096/3, so three entries fit and a fourth
  // would not, whatever the exact size is.
  ASSERT_GT(one.size() * 4, 4096u);
  ASSERT_LT(one.size() * 3, 4096u);
  auto kept = FitExtensions(big);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].name, "big2");
  EXPECT_LE(json::Marshal(kept)->size(), 4096u);
}

}  // namespace
}  // namespace vormel::protocol
