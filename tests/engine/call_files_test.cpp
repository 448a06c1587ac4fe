// Files between two engines: offers and answers as sealed control messages, the chunks as
// packets of topic "f", and the received file's temporary and final names.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "tests/engine/file_pair.h"
#include "tests/engine/recording_links.h"
#include "utils/hkdf.h"

// This test links with every fsync of the process wrapped (see CMakeLists): each call is
// recorded as what its descriptor names at that moment, a folder with the names in it.
namespace {
std::mutex g_synced_mutex;
std::vector<std::string> g_synced;
}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  std::string what = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(what, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    what += " holding";
    for (const auto& name : names) what += " " + name;
  }
  {
    std::lock_guard lock(g_synced_mutex);
    g_synced.push_back(std::move(what));
  }
  return __real_fsync(fd);
}

namespace vokari::testkit {
namespace {

namespace fs = std::filesystem;

class FileTransferTest : public ::testing::Test {
 protected:
  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path folder = sources.path() / std::to_string(++source_count);
    fs::create_directories(folder);
    write_bytes(folder / name, bytes);
    return folder / name;
  }

  rt::ManualClock clock;
  boost::asio::thread_pool pool{2};
  TempFolder sources;
  int source_count = 0;
  FilePair pair{clock, pool.get_executor()};
};

// What `getxattr` reads as the origin mark; nothing when the file system keeps none.
std::optional<std::string> origin_mark(const fs::path& path) {
  char value[64] = {};
  const ssize_t n = ::getxattr(path.c_str(), std::string(engine::kOriginAttribute).c_str(), value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

bool folder_keeps_attributes(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  write_bytes(probe, "x");
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

TEST_F(FileTransferTest, SizesArriveWholeUnderNumberedNames) {
  struct Case {
    std::size_t size;
    const char* stored_as;  // the same name each time: numbered from the second on
  };
  const Case cases[] = {{0, "datos.bin"},
                        {engine::kFileChunkBytes, "datos (2).bin"},
                        {engine::kFileChunkBytes + 1, "datos (3).bin"},
                        {3 * 1024 * 1024 + 5, "datos (4).bin"}};
  std::uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern_bytes(c.size, ++seed);
    const std::size_t chunks_before = pair.a.chunk_sizes.size();
    const std::uint32_t id = pair.offer(source("datos.bin", bytes));

    // The offer waits for B's answer on both sides.
    EXPECT_EQ(FilePair::row(pair.a, id, true).state, "Esperando respuesta");
    const auto offers = pair.b.state().file_offers;
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].sender_name, "Ana");
    EXPECT_EQ(offers[0].file_name, "datos.bin");
    EXPECT_EQ(offers[0].size, c.size);

    pair.answer(id, true);
    EXPECT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
    EXPECT_TRUE(pair.pump_until([&] { return FilePair::row(pair.a, id, true).state == "Enviado"; }));
    EXPECT_EQ(FilePair::row(pair.a, id, true).bytes_done, c.size);
    EXPECT_EQ(FilePair::row(pair.b, id, false).bytes_done, c.size);
    EXPECT_TRUE(pair.b.state().file_offers.empty());

    const fs::path stored = pair.b.folder() / c.stored_as;
    EXPECT_EQ(read_bytes(stored), bytes);
    if (folder_keeps_attributes(pair.b.folder())) {
      EXPECT_EQ(origin_mark(stored), "vokari:");
    }

    // Full chunks of 14,336 bytes behind the id, one short one at the end, none for nothing.
    std::vector<std::size_t> expected;
    for (std::size_t left = c.size; left > 0; left -= std::min(left, engine::kFileChunkBytes)) {
      expected.push_back(4 + std::min(left, engine::kFileChunkBytes));
    }
    EXPECT_EQ(std::vector<std::size_t>(pair.a.chunk_sizes.begin() + static_cast<long>(chunks_before),
                                       pair.a.chunk_sizes.end()),
              expected);
  }
  EXPECT_EQ(folder_names(pair.b.folder()),
            (std::vector<std::string>{"datos (2).bin", "datos (3).bin", "datos (4).bin", "datos.bin"}))
      << "no temporary file is left";
}

// Chunks leave the room's path to chat: while the room still has more than the backlog to
// send, the sender publishes no chunk (and keeps looking); once it has sent it, the file goes
// on and arrives whole.
TEST_F(FileTransferTest, ChunksWaitWhileTheRoomHasMoreThanTheBacklogToSend) {
  const std::string bytes = pattern_bytes(5 * engine::kFileChunkBytes + 7, 11);
  pair.a.publisher->set_unsent(engine::kFileBacklogBytes + 1);
  const std::uint32_t id = pair.offer(source("datos.bin", bytes));
  pair.answer(id, true);
  const long looks_before = pair.a.publisher->unsent_looks();
  EXPECT_TRUE(pair.pump_until([&] { return pair.a.publisher->unsent_looks() >= looks_before + 5; }))
      << "the sender never looked at what the room still had to send";
  EXPECT_EQ(pair.a.publisher->calls(), 0) << "a chunk went while the room was backed up";
  pair.a.publisher->set_unsent(engine::kFileBacklogBytes);
  EXPECT_EQ(pair.received_state(id), engine::kTransferReceived);
  EXPECT_EQ(read_bytes(pair.b.folder() / "datos.bin"), bytes);
}

// Chat goes ahead of a file: for a while after a line of chat no chunk goes, however
// free the way; then the file goes on and arrives whole.
TEST_F(FileTransferTest, ChunksGiveWayToChatForAWhileAfterEachLine) {
  using namespace std::chrono_literals;
  const std::string bytes = pattern_bytes(3 * engine::kFileChunkBytes + 5, 31);
  pair.a.engine->files.chat_seen->store(clock.now());
  const std::uint32_t id = pair.offer(source("charla.bin", bytes));
  pair.answer(id, true);
  for (const rt::Duration step : {rt::Duration(0ms), engine::kFileChatYield - 1ms}) {
    clock.advance(step);
    const long looks = pair.a.publisher->unsent_looks();
    EXPECT_TRUE(pair.pump_until([&] { return pair.a.publisher->unsent_looks() >= looks + 20; }))
        << "the sender stopped looking";
    EXPECT_EQ(pair.a.publisher->calls(), 0)
        << "a chunk went after a line of chat, at "
        << std::chrono::duration_cast<std::chrono::milliseconds>(step).count() << " ms";
  }
  clock.advance(1ms);
  EXPECT_EQ(pair.received_state(id), engine::kTransferReceived);
  EXPECT_EQ(read_bytes(pair.b.folder() / "charla.bin"), bytes);
}

// Lines that keep coming slow a file, they never stop it: each pause ends on time,
// however many lines came in it, the file goes on, and it arrives whole.
TEST_F(FileTransferTest, LinesThatNeverStopHoldAFileNoLongerThanAPauseAtATime) {
  using namespace std::chrono_literals;
  const std::string bytes = pattern_bytes(3 * engine::kFileChunkBytes + 5, 37);
  auto& chat = *pair.a.engine->files.chat_seen;
  chat.store(clock.now());
  const std::uint32_t id = pair.offer(source("tertulia.bin", bytes));
  pair.answer(id, true);
  const auto received = [&] { return FilePair::row(pair.b, id, false).state == engine::kTransferReceived; };
  // A line a second, for as long as the file takes (four pauses at most, were it to go a
  // chunk a pause).
  for (int second = 0; second < 8 && !received(); ++second) {
    const long looks = pair.a.publisher->unsent_looks();
    EXPECT_TRUE(pair.pump_until([&] { return pair.a.publisher->unsent_looks() >= looks + 20 || received(); }))
        << "the sender stopped looking";
    EXPECT_EQ(pair.a.publisher->calls() > 0, second >= 2) << "at second " << second;
    clock.advance(1s);
    chat.store(clock.now());
  }
  EXPECT_TRUE(pair.pump_until(received)) << "the lines held the file for good";
  EXPECT_EQ(read_bytes(pair.b.folder() / "tertulia.bin"), bytes);
}

// A file goes no further ahead of what its receiver confirmed than the sender's window,
// even while the room's own queue is empty (the slow link may be the receiver's, where
// the chunks would pile up in front of every other message); each confirmation lets the
// next chunks go, and the file arrives whole.
TEST_F(FileTransferTest, ChunksGoNoFurtherAheadOfTheReceiversConfirmationsThanTheWindow) {
  const std::string bytes = pattern_bytes(10 * engine::kFileChunkBytes + 3, 23);
  std::size_t acks = 0;
  pair.hold_to_a = [&](const proto::RoomControl& m) {
    if (!std::holds_alternative<proto::FileAck>(m)) return false;
    ++acks;
    return true;
  };
  const std::uint32_t id = pair.offer(source("ventana.bin", bytes));
  pair.answer(id, true);
  constexpr long kWindowChunks = engine::kFileWindowStart / engine::kFileChunkBytes;
  ASSERT_TRUE(pair.pump_until([&] { return pair.a.publisher->published() == kWindowChunks; }));
  const long looks = pair.a.publisher->unsent_looks();
  EXPECT_TRUE(pair.pump_until([&] { return pair.a.publisher->unsent_looks() >= looks + 20; }))
      << "the sender stopped looking";
  EXPECT_EQ(pair.a.publisher->published(), kWindowChunks) << "chunks went with nothing confirmed";
  EXPECT_EQ(acks, static_cast<std::size_t>(kWindowChunks)) << "the receiver confirms every chunk";
  const auto held = std::get<proto::FileAck>(pair.held_for_a.back());
  EXPECT_EQ(held.transfer_id, id);
  EXPECT_EQ(held.bytes, kWindowChunks * engine::kFileChunkBytes);

  pair.hold_to_a = nullptr;
  pair.release_to_a();
  EXPECT_EQ(pair.received_state(id), engine::kTransferReceived);
  EXPECT_EQ(read_bytes(pair.b.folder() / "ventana.bin"), bytes);
  EXPECT_EQ(pair.a.publisher->published(), 11);
}

TEST_F(FileTransferTest, RefusalEndsTheOfferOnBothSides) {
  const std::uint32_t id = pair.offer(source("no.txt", "contenido"));
  pair.answer(id, false);
  pair.pump();
  EXPECT_EQ(FilePair::row(pair.a, id, true).state, "Rechazado");
  EXPECT_TRUE(pair.b.state().file_offers.empty());
  EXPECT_TRUE(pair.b.state().transfers.empty());
  EXPECT_TRUE(pair.a.engine->files.outgoing.empty());
  EXPECT_EQ(pair.a.publisher->published(), 0);
  EXPECT_FALSE(fs::exists(pair.b.folder() / "no.txt"));

  // A late acceptance of the refused offer sends nothing.
  engine::handle_file_control(*pair.a.engine, pair.b.key(), proto::FileAnswer{.transfer_id = id, .accepted = true});
  pair.pump();
  EXPECT_EQ(pair.a.publisher->published(), 0);
}

TEST_F(FileTransferTest, AReceiverThatCannotSaveRefusesAndSaysWhy) {
  write_bytes(sources.path() / "archivo", "no es una carpeta");
  pair.b.engine->files.downloads_folder = sources.path() / "archivo" / "Descargas";
  const std::uint32_t id = pair.offer(source("x.txt", "datos"));
  pair.answer(id, true);
  pair.pump();
  EXPECT_EQ(FilePair::row(pair.a, id, true).state, "Rechazado");
  EXPECT_TRUE(pair.b.state().transfers.empty());
  EXPECT_TRUE(pair.b.state().notice.starts_with("No se pudo guardar: ")) << pair.b.state().notice;
  EXPECT_GT(pair.b.state().notice.size(), std::string_view("No se pudo guardar: ").size());
}

TEST_F(FileTransferTest, AFileGoneBeforeItsAcceptanceEndsTheSendAsFailed) {
  const fs::path file = source("borrado.txt", "datos");
  const std::uint32_t id = pair.offer(file);
  fs::remove(file);
  pair.answer(id, true);
  EXPECT_TRUE(pair.pump_until([&] { return FilePair::row(pair.a, id, true).state == "No se pudo enviar"; }));
  EXPECT_TRUE(pair.a.engine->files.outgoing.empty());
  EXPECT_EQ(FilePair::row(pair.b, id, false).state, "Recibiendo") << "the receiver waits until the call ends";
}

TEST_F(FileTransferTest, ProgressAtMostEveryTwoHundredMilliseconds) {
  const std::string bytes = pattern_bytes(5 * engine::kFileChunkBytes, 19);
  pair.a.publisher->allow(1);
  const std::uint32_t id = pair.offer(source("lento.bin", bytes));
  pair.answer(id, true);
  ASSERT_TRUE(pair.pump_until([&] { return pair.a.publisher->published() == 1; }));
  auto sent_after = [&](long packets) {
    pair.a.publisher->allow(packets);
    // The report of the packet just published, when there is one, is posted before the
    // task asks to publish the next one.
    EXPECT_TRUE(pair.pump_until([&] { return pair.a.publisher->calls() == packets + 1; }));
    pair.pump();
    return FilePair::row(pair.a, id, true);
  };
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(sent_after(2).state, "Esperando respuesta") << "200 ms is not more than 200 ms";
  clock.advance(std::chrono::milliseconds(1));
  const auto third = sent_after(3);
  EXPECT_EQ(third.state, "Enviando");
  EXPECT_EQ(third.bytes_done, 3 * engine::kFileChunkBytes);
  EXPECT_EQ(sent_after(4).bytes_done, 3 * engine::kFileChunkBytes) << "no time passed since the last report";
  pair.a.publisher->allow(-1);
  EXPECT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
  EXPECT_EQ(FilePair::row(pair.a, id, true).state, "Enviado");
}

TEST_F(FileTransferTest, DamagedOrOversizedFilesLeaveNothingBehind) {
  const std::string bytes = pattern_bytes(40000, 7);

  // One wrong byte in the second chunk.
  pair.on_chunk_to_b = [n = 0](std::vector<std::uint8_t>& payload) mutable {
    if (++n == 2) payload[100] ^= 1;
  };
  std::uint32_t id = pair.offer(source("roto.bin", bytes));
  pair.answer(id, true);
  EXPECT_EQ(pair.received_state(id), "el archivo llegó dañado");
  EXPECT_EQ(FilePair::row(pair.b, id, false).bytes_done, 0u);
  EXPECT_TRUE(folder_names(pair.b.folder()).empty());
  pair.on_chunk_to_b = nullptr;

  // The file grew after it was offered: the chunk past the announced size fails the transfer.
  const fs::path grown = source("grande.bin", bytes);
  id = pair.offer(grown);
  write_bytes(grown, bytes + "más");
  pair.answer(id, true);
  EXPECT_EQ(pair.received_state(id), "más datos de los anunciados");
  EXPECT_TRUE(folder_names(pair.b.folder()).empty());

  // The file shrank: the size does not match at the end.
  const fs::path shrunk = source("corto.bin", bytes);
  id = pair.offer(shrunk);
  write_bytes(shrunk, bytes.substr(1));
  pair.answer(id, true);
  EXPECT_EQ(pair.received_state(id), "el archivo llegó dañado");
  EXPECT_TRUE(folder_names(pair.b.folder()).empty());
}

TEST_F(FileTransferTest, ExistingNamesAreNeverOpenedEmptiedOrFollowed) {
  // Each case prepares B's folder, then "x" arrives; it must land in "x (2)".
  const fs::path victim = sources.path() / "ajeno.txt";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"a file of that name", [](const fs::path& f) { write_bytes(f / "x", "propio"); }},
      {"a temporary file of that name", [](const fs::path& f) { write_bytes(f / "x.parcial", "propio"); }},
      {"a link as the temporary name", [&](const fs::path& f) { fs::create_symlink(victim, f / "x.parcial"); }},
      {"a dangling link as the name", [](const fs::path& f) { fs::create_symlink(f / "nada", f / "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(victim, "ajeno");
    fs::remove_all(pair.b.folder());
    fs::create_directories(pair.b.folder());
    c.prepare(pair.b.folder());
    std::map<std::string, std::string> before;
    for (const auto& name : folder_names(pair.b.folder())) before[name] = read_bytes(pair.b.folder() / name);

    const std::string bytes = pattern_bytes(20000, 3);
    const std::uint32_t id = pair.offer(source("x", bytes));
    pair.answer(id, true);
    EXPECT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
    EXPECT_EQ(read_bytes(pair.b.folder() / "x (2)"), bytes);
    for (const auto& [name, content] : before) EXPECT_EQ(read_bytes(pair.b.folder() / name), content) << name;
    EXPECT_EQ(read_bytes(victim), "ajeno");
    EXPECT_EQ(folder_names(pair.b.folder()).size(), before.size() + 1);
  }
}

TEST_F(FileTransferTest, ANameTakenWhileTheFileArrivesIsNotReplaced) {
  const std::string bytes = pattern_bytes(30000, 5);
  const std::uint32_t id = pair.offer(source("informe.pdf", bytes));
  pair.answer(id, true);
  write_bytes(pair.b.folder() / "informe.pdf", "de otro");
  write_bytes(pair.b.folder() / "informe (2).pdf", "de otro más");
  EXPECT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
  EXPECT_EQ(read_bytes(pair.b.folder() / "informe.pdf"), "de otro");
  EXPECT_EQ(read_bytes(pair.b.folder() / "informe (2).pdf"), "de otro más");
  EXPECT_EQ(read_bytes(pair.b.folder() / "informe (3).pdf"), bytes);
}

TEST_F(FileTransferTest, TwoFilesOfOneNameAtOnceBothArriveIntact) {
  const std::string first = pattern_bytes(200000, 11);
  const std::string second = pattern_bytes(150000, 12);
  const std::uint32_t one = pair.offer(source("doc.txt", first));
  const std::uint32_t two = pair.offer(source("doc.txt", second));
  pair.answer(one, true);
  pair.answer(two, true);
  EXPECT_EQ(pair.received_state(one), "Recibido en Descargas/Vokari");
  EXPECT_EQ(pair.received_state(two), "Recibido en Descargas/Vokari");
  EXPECT_EQ(read_bytes(pair.b.folder() / "doc.txt"), first);
  EXPECT_EQ(read_bytes(pair.b.folder() / "doc (2).txt"), second);
}

TEST_F(FileTransferTest, RepeatedAnswersAndOffersDoNotDisturbALiveTransfer) {
  const std::string bytes = pattern_bytes(100000, 13);
  pair.a.publisher->allow(2);
  const std::uint32_t id = pair.offer(source("uno.bin", bytes));
  pair.answer(id, true);
  ASSERT_TRUE(pair.pump_until([&] { return pair.a.publisher->published() == 2; }));

  // A second acceptance would start a second send; a repeated offer would replace B's file.
  engine::handle_file_control(*pair.a.engine, pair.b.key(), proto::FileAnswer{.transfer_id = id, .accepted = true});
  engine::handle_file_control(*pair.b.engine, pair.a.key(),
                              proto::FileOffer{.transfer_id = id, .name = "uno.bin", .size = bytes.size()});
  EXPECT_TRUE(pair.b.state().file_offers.empty());

  pair.a.publisher->allow(-1);
  EXPECT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
  EXPECT_EQ(read_bytes(pair.b.folder() / "uno.bin"), bytes);
  EXPECT_EQ(pair.a.publisher->published(),
            static_cast<long>((bytes.size() + engine::kFileChunkBytes - 1) / engine::kFileChunkBytes));
}

TEST_F(FileTransferTest, HangingUpLeavesNoTemporaryFileAndStopsTheSend) {
  const std::string bytes = pattern_bytes(500000, 17);

  // B hangs up with part of the file written.
  pair.a.publisher->allow(5);
  std::uint32_t id = pair.offer(source("a.bin", bytes));
  pair.answer(id, true);
  ASSERT_TRUE(
      pair.pump_until([&] { return FilePair::row(pair.b, id, false).bytes_done == 5 * engine::kFileChunkBytes; }));
  EXPECT_EQ(folder_names(pair.b.folder()), std::vector<std::string>{"a.bin.parcial"});
  engine::hang_up(*pair.b.engine);
  EXPECT_TRUE(folder_names(pair.b.folder()).empty());
  pair.a.publisher->allow(-1);
  // B confirms nothing more: A waits that long, then sends the rest into the void.
  const long looks = pair.a.publisher->unsent_looks();
  ASSERT_TRUE(pair.pump_until([&] { return pair.a.publisher->unsent_looks() >= looks + 5; }));
  clock.advance(engine::kFileAckPatience);
  EXPECT_TRUE(pair.pump_until([&] { return FilePair::row(pair.a, id, true).state == "Enviado"; }));
  pair.pump();
  EXPECT_TRUE(folder_names(pair.b.folder()).empty()) << "late chunks and the completion find no transfer";

  // A hangs up in the middle of a send: the task stops publishing.
  pair.rejoin_b();
  const long before = pair.a.publisher->published();
  pair.a.publisher->allow(before + 3);
  id = pair.offer(source("b.bin", bytes));
  pair.answer(id, true);
  ASSERT_TRUE(pair.pump_until([&] { return pair.a.publisher->published() == before + 3; }));
  engine::hang_up(*pair.a.engine);
  EXPECT_TRUE(pair.a.engine->files.outgoing.empty());
  pair.a.publisher->allow(-1);
  for (int i = 0; i < 50; ++i) {
    pair.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The packet whose publish was under way may still go; nothing after it.
  EXPECT_LE(pair.a.publisher->published(), before + 4);
  EXPECT_EQ(FilePair::row(pair.b, id, false).state, "Recibiendo");
}

// File transfer on its record and fake links, without an engine, a room or a runtime: what
// it sends is kept as handed over, before sealing.
class FileTransferOnFakes : public ::testing::Test {
 protected:
  engine::FileTransferLinks links() {
    return {.clock = clock,
            .shared = *shared,
            .people = people,
            .peers = recorded,
            .room_data = room_data,
            .executor = executor,
            .events = events};
  }
  std::vector<engine::TransferEntry> rows() { return shared->lock()->transfers; }

  rt::ManualClock clock;
  engine::SharedCallHandle shared =
      std::make_shared<engine::SharedCall>(engine::SharedCallState::initial(key_of(0x01)));
  std::map<engine::PersonKey, engine::PersonRecord> people;
  RecordingLinks recorded;
  std::shared_ptr<engine::MediaDataPublisher> room_data;
  std::optional<boost::asio::any_io_executor> executor;
  rt::QueueSender<engine::CallEvent> events;
  engine::FileTransfers files;
  TempFolder sources;
};

const engine::PersonKey kAna = key_of(0xA1);
const engine::PersonKey kBeto = key_of(0xB2);
const engine::PersonKey kEva = key_of(0xE5);

TEST_F(FileTransferOnFakes, OffersAreBoundedAndCleaned) {
  engine::handle_file_control(files, links(), kAna,
                              proto::FileOffer{.transfer_id = 1, .name = "../../.bashrc", .size = 3});
  engine::handle_file_control(files, links(), kAna, proto::FileOffer{.transfer_id = 1, .name = "otro", .size = 4});
  for (std::uint32_t id = 2; id <= 17; ++id) {
    engine::handle_file_control(files, links(), kAna, proto::FileOffer{.transfer_id = id, .name = "f", .size = 1});
  }
  auto offers = shared->lock()->file_offers;
  ASSERT_EQ(offers.size(), engine::kMaxFileOffersPerPerson)
      << "a repeated id and one person's extra offers are dropped";
  EXPECT_EQ(offers[0].file_name, ".bashrc");
  EXPECT_EQ(offers[0].size, 3u);
  EXPECT_EQ(offers.back().transfer_id, engine::kMaxFileOffersPerPerson);

  // Chunks and completions of transfers that do not exist change nothing.
  engine::receive_file_chunk(files, links(), kAna, std::vector<std::uint8_t>{1, 0, 0, 0, 42});
  engine::handle_file_control(files, links(), kAna, proto::FileDone{.transfer_id = 1, .sha256 = {}});
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(recorded.sent.empty());

  // One person's offers leave places for the others'; all of them together stay within the
  // call's limit.
  const engine::PersonKey others[] = {kBeto, kEva, key_of(0xC3)};
  for (const engine::PersonKey& who : others) {
    for (std::uint32_t id = 1; id <= 17; ++id) {
      engine::handle_file_control(files, links(), who, proto::FileOffer{.transfer_id = id, .name = "g", .size = 1});
    }
  }
  offers = shared->lock()->file_offers;
  ASSERT_EQ(offers.size(), engine::kMaxFileOffers);
  const auto from = [&](const engine::PersonKey& who) {
    return std::count_if(offers.begin(), offers.end(), [&](const auto& o) { return o.sender == who; });
  };
  EXPECT_EQ(from(kAna), 8);
  EXPECT_EQ(from(kBeto), 8);
  EXPECT_EQ(from(kEva), 0) << "the call's limit holds";
  // An answered offer frees its person's place.
  engine::handle_file_command(files, links(),
                              engine::command::AnswerFileOffer{.person = kBeto, .transfer_id = 3, .accept = false});
  engine::handle_file_control(files, links(), kBeto, proto::FileOffer{.transfer_id = 40, .name = "h", .size = 1});
  engine::handle_file_control(files, links(), kBeto, proto::FileOffer{.transfer_id = 41, .name = "h", .size = 1});
  offers = shared->lock()->file_offers;
  EXPECT_EQ(from(kBeto), 8);
  EXPECT_EQ(offers.back().transfer_id, 40u);
}

TEST_F(FileTransferOnFakes, OfferedToEveryPersonWithOwnIdsAndOnlyPlainFiles) {
  for (const auto& key : {kAna, kBeto, kEva}) people[key].name = "x";
  const fs::path file = sources.path() / "informe.pdf";
  write_bytes(file, "12345");
  engine::handle_file_command(files, links(), engine::command::SendFile{.path = file});
  const auto sent_rows = rows();
  ASSERT_EQ(sent_rows.size(), 3u);
  std::set<std::uint32_t> ids;
  std::set<engine::PersonKey> to;
  for (const auto& row : sent_rows) {
    EXPECT_EQ(row.state, "Esperando respuesta");
    EXPECT_EQ(row.file_name, "informe.pdf");
    EXPECT_EQ(row.bytes_total, 5u);
    EXPECT_TRUE(row.outgoing);
    ids.insert(row.transfer_id);
    to.insert(row.peer);
  }
  EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(to.size(), 3u);
  ASSERT_EQ(recorded.sent.size(), 3u) << "one offer per person";
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& offer = std::get<proto::FileOffer>(recorded.sent[i].message);
    EXPECT_EQ(recorded.sent[i].to, sent_rows[i].peer) << "each person is offered their own id";
    EXPECT_EQ(offer, (proto::FileOffer{.transfer_id = sent_rows[i].transfer_id, .name = "informe.pdf", .size = 5}));
  }

  // A folder, a link and a missing path are dropped without a word.
  fs::create_symlink(file, sources.path() / "enlace.pdf");
  for (const fs::path& p : {sources.path(), sources.path() / "enlace.pdf", sources.path() / "nada"}) {
    engine::handle_file_command(files, links(), engine::command::SendFile{.path = p});
  }
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(recorded.sent.size(), 3u);
}

// A receiver gone ends only the files offered to them; the call's end forgets every file.
TEST_F(FileTransferOnFakes, AReceiverLeavingEndsOnlyTheirFiles) {
  for (const auto& key : {kAna, kBeto}) people[key].name = "x";
  const fs::path file = sources.path() / "a.txt";
  write_bytes(file, "1");
  engine::handle_file_command(files, links(), engine::command::SendFile{.path = file});
  engine::receiver_left(files, links(), kAna);
  ASSERT_EQ(files.outgoing.size(), 1u);
  EXPECT_EQ(files.outgoing.begin()->first.first, kBeto);
  for (const auto& row : rows()) {
    EXPECT_EQ(row.state, row.peer == kAna ? engine::kTransferReceiverLeft : engine::kTransferWaiting);
  }
  engine::end_file_transfers(files);
  EXPECT_TRUE(files.outgoing.empty());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names of any script arrive: each is cut to fit a file name in bytes (with room for a
// numbered suffix and the temporary ending), keeps its extension, and a second file of the
// same name gets its number.
TEST_F(FileTransferTest, LongNamesOfAnyScriptArriveUnderNamesThatFit) {
  struct Case {
    const char* what;
    std::string offered;
    std::string stored;  // the first copy; the second is numbered
    std::string second;
  };
  const std::string cjk = repeat("\u6587", 77);
  const std::string emoji = repeat("\U0001F600", 58);
  const std::string marks = repeat("e\u0301\u0301", 38);
  const Case cases[] = {
      {"Latin", repeat("a", 300) + ".pdf", repeat("a", 116) + ".pdf", repeat("a", 116) + " (2).pdf"},
      {"CJK", repeat("\u6587", 100) + ".txt", cjk + ".txt", cjk + " (2).txt"},
      {"emoji", repeat("\U0001F600", 70) + ".png", emoji + ".png", emoji + " (2).png"},
      {"combining marks", repeat("e\u0301\u0301", 60) + ".txt", marks + ".txt", marks + " (2).txt"},
      {"a 255-byte name", repeat("\u6587", 85), repeat("\u6587", 78), repeat("\u6587", 78) + " (2)"},
  };
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& expected : {c.stored, c.second}) {
      // The offer of a sender whose own name is that long; an empty file is enough.
      ++id;
      engine::handle_file_control(*pair.b.engine, pair.a.key(),
                                  proto::FileOffer{.transfer_id = id, .name = c.offered, .size = 0});
      ASSERT_EQ(pair.b.state().file_offers.size(), 1u);
      EXPECT_EQ(pair.b.state().file_offers[0].file_name, c.stored);
      pair.answer(id, true);
      engine::handle_file_control(*pair.b.engine, pair.a.key(),
                                  proto::FileDone{.transfer_id = id, .sha256 = Sha256().finish()});
      EXPECT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari") << expected;
      EXPECT_TRUE(fs::exists(pair.b.folder() / expected)) << expected;
      EXPECT_LE((expected + ".parcial").size(), 255u);
    }
  }
}

// A received file is on the device under its temporary name before it gets its final
// name, and the folder is flushed after the rename, so a crash never leaves a final name
// on a file that is not whole.
TEST_F(FileTransferTest, AFileIsFlushedBeforeItsNameAndItsFolderAfter) {
  {
    std::lock_guard lock(g_synced_mutex);
    g_synced.clear();
  }
  const std::string bytes = pattern_bytes(100000, 31);
  const std::uint32_t id = pair.offer(source("seguro.bin", bytes));
  pair.answer(id, true);
  ASSERT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
  const std::string folder = fs::canonical(pair.b.folder()).string();
  std::vector<std::string> synced;
  {
    std::lock_guard lock(g_synced_mutex);
    synced = g_synced;
  }
  EXPECT_EQ(synced, (std::vector<std::string>{folder + "/seguro.bin.parcial", folder + " holding seguro.bin"}));
}

// A name the file system cannot take is reported with its own reason, not as taken.
TEST(FileNames, ANameThatCannotBeCheckedReportsWhy) {
  TempFolder folder;
  auto made = engine::incoming_file_path(folder.path(), std::string(300, 'x'), 1);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::filename_too_long).message());
}

// The downloads folder the user named is taken as it is, a link included; the program's
// own folder inside it is refused when it is a link, and a file that is arriving is named
// in the folder it was created in, whatever is put in that folder's place meanwhile.
TEST(FileNames, TheReceivedFilesFolderIsNeverALink) {
  TempFolder tmp;
  const fs::path elsewhere = tmp.path() / "otro";
  fs::create_directories(elsewhere);
  const Sha256Digest empty = Sha256().finish();
  {
    SCOPED_TRACE("Vokari is a link");
    fs::create_directories(tmp.path() / "Descargas");
    fs::create_directory_symlink(elsewhere, tmp.path() / "Descargas" / "Vokari");
    auto made = engine::incoming_file_path(tmp.path() / "Descargas" / "Vokari", "a.txt", 0);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  {
    SCOPED_TRACE("the user's downloads folder is a link");
    fs::create_directories(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "enlace");
    auto made = engine::incoming_file_path(tmp.path() / "enlace" / "Vokari", "b.txt", 0);
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_TRUE(engine::finish_incoming_file(**made, empty).has_value());
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "real" / "Vokari" / "b.txt"));
  }
  {
    SCOPED_TRACE("the folder is swapped for a link while the file arrives");
    const fs::path folder = tmp.path() / "descargas" / "Vokari";
    auto made = engine::incoming_file_path(folder, "c.txt", 0);
    ASSERT_TRUE(made.has_value()) << made.error();
    fs::rename(folder, tmp.path() / "descargas" / "apartada");
    fs::create_directory_symlink(elsewhere, folder);
    ASSERT_TRUE(engine::finish_incoming_file(**made, empty).has_value());
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "descargas" / "apartada" / "c.txt"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // A refused file's temporary file goes from the folder it was made in, too.
    auto second = engine::incoming_file_path(tmp.path() / "descargas" / "apartada", "d.txt", 5);
    ASSERT_TRUE(second.has_value()) << second.error();
    fs::rename(tmp.path() / "descargas" / "apartada", tmp.path() / "descargas" / "otra");
    EXPECT_FALSE(engine::finish_incoming_file(**second, empty).has_value());
    second->reset();
    EXPECT_FALSE(fs::exists(tmp.path() / "descargas" / "otra" / "d.txt.parcial"));
  }
}

// A sender that restarted counts its ids from 1 again (a hostile one may repeat them on
// purpose): each acceptance writes its own row, and a finished row never changes.
TEST_F(FileTransferTest, AnIdUsedAgainNeverTouchesAFinishedRow) {
  const std::string first = pattern_bytes(30000, 21);
  const std::uint32_t id = pair.offer(source("uno.txt", first));
  pair.answer(id, true);
  ASSERT_EQ(pair.received_state(id), "Recibido en Descargas/Vokari");
  ASSERT_TRUE(pair.pump_until([&] { return FilePair::row(pair.a, id, true).state == "Enviado"; }));

  // The same id again, and this time the file is damaged on the way.
  pair.a.engine->files.next_transfer_id = id;
  pair.on_chunk_to_b = [](std::vector<std::uint8_t>& payload) { payload[10] ^= 1; };
  ASSERT_EQ(pair.offer(source("dos.bin", pattern_bytes(30000, 22))), id);
  pair.answer(id, true);
  ASSERT_TRUE(pair.pump_until([&] {
    const auto rows = pair.b.state().transfers;
    return rows.size() == 2 && rows[1].state != "Recibiendo";
  }));
  pair.pump();
  auto rows = pair.b.state().transfers;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "Recibido en Descargas/Vokari");
  EXPECT_EQ(rows[0].bytes_done, first.size());
  EXPECT_EQ(rows[1].state, "el archivo llegó dañado");
  EXPECT_EQ(read_bytes(pair.b.folder() / "uno.txt"), first);

  // The sender's rows of the same id are two as well: the first stays "Enviado".
  const auto sent = pair.a.state().transfers;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].state, "Enviado");
  EXPECT_EQ(sent[0].bytes_done, first.size());
  EXPECT_NE(sent[0].serial, sent[1].serial);
}

TEST(FileNames, NumberedAtTheLastDotOutsideTheStart) {
  const std::tuple<const char*, std::uint32_t, const char*> cases[] = {
      {"informe.pdf", 1, "informe.pdf"}, {"informe.pdf", 3, "informe (3).pdf"},     {"a.tar.gz", 2, "a.tar (2).gz"},
      {".bashrc", 2, ".bashrc (2)"},     {"sin extension", 2, "sin extension (2)"}, {"..x", 2, ". (2).x"},
  };
  for (const auto& [name, n, expected] : cases) EXPECT_EQ(engine::numbered_file_name(name, n), expected) << name;
}

TEST(FileRows, UnfinishedKeepsAllButFinishedSuccesses) {
  auto row = [](std::string state, std::uint64_t done, std::uint64_t total) {
    return engine::TransferEntry{.file_name = state, .state = state, .bytes_done = done, .bytes_total = total};
  };
  const std::vector<engine::TransferEntry> rows = {
      row("Enviado", 5, 5),    row("Enviado", 4, 5),   row("Recibido en Descargas/Vokari", 9, 9),
      row("Recibiendo", 9, 9), row("Rechazado", 0, 5), row("Enviando", 2, 5)};
  std::vector<std::string> kept;
  for (const auto& r : engine::unfinished_transfers(rows)) kept.push_back(r.state + ":" + std::to_string(r.bytes_done));
  EXPECT_EQ(kept, (std::vector<std::string>{"Enviado:4", "Recibiendo:9", "Rechazado:0", "Enviando:2"}));
}

}  // namespace
}  // namespace vokari::testkit
