// A media token minted by the test signalling server opens the test media server; a
// tampered one does not. The two servers share only the secret.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/support/media_server_process.h"
#include "tests/testing/ws_client.h"

namespace vokari::testkit {
namespace {

// The url and token of a MediaRoom message (tag, then two texts).
std::optional<std::pair<std::string, std::string>> read_media_room(const Bytes& m) {
  // Starts past the tag byte; the lambda below captures it by reference, so the second call to it
  // carries on where the first stopped.
  std::size_t pos = 1;
  auto text = [&]() -> std::optional<std::string> {
    std::uint64_t n = 0;
    // The length is a varint, low seven bits first, with the high bit set while more bytes follow:
    // 0xAC 0x02 gives 0x2C + (2 << 7) = 300. Running out of bytes before the last one yields
    // nullopt.
    for (int shift = 0; pos < m.size(); shift += 7) {
      const std::uint8_t c = m[pos++];
      n |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) {
        // Compared with the bytes left rather than as pos + n, which a huge length could wrap
        // round.
        if (n > m.size() - pos) return std::nullopt;
        std::string s(m.begin() + static_cast<std::ptrdiff_t>(pos), m.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return s;
      }
    }
    return std::nullopt;
  };
  if (m.empty() || m[0] != kMediaRoomTag) return std::nullopt;
  auto url = text();
  // The token is read only if the url was, so testing the token alone covers both.
  auto token = url ? text() : std::nullopt;
  if (!token) return std::nullopt;
  return std::pair{*url, *token};
}

TEST(MediaToken, MintedBySignallingServerOpensTheMediaServer) {
  MediaServerProcess media;
  ASSERT_TRUE(media.ok());

  TestCa ca;
  auto cert = ca.issue_server({"localhost"}, {"127.0.0.1"});
  SignalServerOptions opt;
  opt.cert_pem = cert.cert_pem;
  opt.key_pem = cert.key_pem;
  opt.media_url = media.url();
  opt.media_secret = media.secret();
  // The same label that OpenerKey::open_msg puts in front of the bytes it signs.
  opt.open_label = std::string(kOpenRoomLabel);
  auto signalling = SignalServer::start(std::move(opt));
  ASSERT_TRUE(signalling.has_value()) << signalling.error();

  // The opener gets its credentials with the room.
  OpenerKey opener;
  sig::RoomId room{};
  room.fill(0x5c);
  Client host((*signalling)->port(), ca.cert_pem());
  ASSERT_TRUE(host.send(opener.open_msg(room)));
  std::optional<std::pair<std::string, std::string>> media_room;
  // Messages of other kinds may come first and are skipped; a time-out or a closed connection
  // leaves no message, and the assertion ends the loop.
  while (!media_room) {
    auto r = host.read();
    ASSERT_TRUE(r.message) << "no MediaRoom";
    media_room = read_media_room(*r.message);
  }
  const auto& [url, token] = *media_room;
  EXPECT_EQ(url, media.url());

  {
    Client joined(static_cast<std::uint16_t>(media.signal_port()), media.ca_pem(), "/signal", token);
    ASSERT_TRUE(joined.upgraded()) << "refused with HTTP " << joined.upgrade_status();
    // Waits for the media server's first message before asking for its state, so that the join has
    // been handled by then.
    ASSERT_TRUE(joined.read().message) << "no join response";
    const auto state = media.get("/state");
    ASSERT_TRUE(state.contains("rooms") && state["rooms"].size() == 1) << state.dump();
    EXPECT_EQ(state["rooms"][0]["name"], sig::hex(room));
    EXPECT_EQ(state["rooms"][0]["participants"][0]["identity"], sig::hex(opener.public_key()));
  }

  const auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // The result always differs from the input: 'A' becomes 'B', and every other character becomes
  // 'A'.
  auto flip = [](std::string t, std::size_t at) {
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  const struct {
    const char* name;
    std::string token;
  } tampered[] = {
      {"claims changed", flip(token, 2)},
      {"signature changed", flip(token, token.size() - 2)},
      {"minted with another secret", mint_media_token("otro secreto", room, opener.public_key())},
  };
  for (const auto& t : tampered) {
    Client refused(static_cast<std::uint16_t>(media.signal_port()), media.ca_pem(), "/signal", t.token);
    EXPECT_FALSE(refused.upgraded()) << t.name;
    // A failed upgrade alone could have other causes; the status shows that the server answered
    // and rejected the credentials.
    EXPECT_EQ(refused.upgrade_status(), 401u) << t.name;
  }
}

// The server's key and token secret are readable by the owner alone, and nothing of them
// stays once the server is stopped.
TEST(MediaServerProcess, KeyAndSecretAreTheOwnersAndGoWithTheServer) {
  namespace fs = std::filesystem;
  // Declared outside the block because the path is needed after the server's destructor has run.
  std::string folder;
  {
    MediaServerProcess media;
    ASSERT_TRUE(media.ok());
    folder = media.folder();
    // Compared for equality, so one extra bit for group or others fails the test.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    for (const char* name : {"key.pem", "secret", "cert.pem"}) {
      EXPECT_EQ(fs::status(fs::path(folder) / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
          << name;
    }
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vokari::testkit
