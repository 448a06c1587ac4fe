#pragma once
// File transfer between the people of a call: offers, answers, the chunks of topic "f" and
// the digest that ends each file.
//
// A sender offers a file to each other person; an accepted file travels as data packets
// addressed to that person alone, each the transfer id (u32 little-endian) followed by at
// most 14,336 bytes of the file, and ends with a `FileDone` carrying the SHA-256 of the
// whole file. The receiver writes it under "<name>.parcial" in its downloads folder and
// gives it its final name only when size and digest match. A received file never empties,
// replaces or follows anything that already exists: the temporary file is created only
// where no name exists, and the final rename never replaces; a taken name moves on to
// "<stem> (2)<ext>", "<stem> (3)<ext>", ...
//
// Its state is its record (`FileTransfers`, file_records.h); its functions take that record
// and the links below, so a test can run them without the engine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/feature_links.h"
#include "src/engine/file_records.h"
#include "src/proto/payload.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

// File bytes in one chunk packet, and the packet with the transfer id in front.
inline constexpr std::size_t kFileChunkBytes = 14336;
inline constexpr std::size_t kFileChunkPacket = kFileChunkBytes + 4;
// Chunks leave the room's reliable path to chat and the other control messages: the next
// chunk waits while more than this is still to leave the room, so a line written during a
// file goes out behind this much at most, however slow the link. How often a waiting
// chunk looks again.
inline constexpr std::uint64_t kFileBacklogBytes = 32 * 1024;
inline constexpr std::chrono::milliseconds kFileBacklogLook{2};
// Nor may a file pile up further along, where the receiver's link is the slow one and
// the room's own send queue stays empty: the receiver says how much it has written
// (`FileAck`, for every chunk), and the sender keeps at most what the receiver took in
// `kFileAhead` on its way (file bytes), never less than one chunk, never more than
// `kFileWindowMax`; the first `kFileWindowStart` go before anything is known. The
// receiver's pace is measured over spans of `kFileRateSpan`. A receiver that confirms
// nothing more for `kFileAckPatience` while the sender waits (one that does not confirm
// at all, or has gone) gets the rest as fast as the room takes it.
inline constexpr rt::Duration kFileAhead = std::chrono::milliseconds(500);
inline constexpr std::uint64_t kFileWindowStart = 2 * kFileChunkBytes;
inline constexpr std::uint64_t kFileWindowMax = 4 << 20;
inline constexpr rt::Duration kFileRateSpan = std::chrono::milliseconds(500);
inline constexpr rt::Duration kFileAckPatience = std::chrono::seconds(30);
// Chat goes ahead of files: for this long after a line of chat went out or came in, no
// chunk goes. A line can only wait behind chunks already on their way, and behind the
// repair of their losses, which on a lossy link is most of its wait; the chunks taken off
// the link meanwhile leave the lines of a conversation an empty way. Each line holds the
// file this long from its own time, but a pause ends this long after it began all the
// same, and the file then goes as long before the next: lines that keep coming slow the
// file to half its pace, they never stop it.
inline constexpr rt::Duration kFileChatYield = std::chrono::seconds(2);
// An outgoing transfer reports its progress at most this often.
inline constexpr rt::Duration kFileProgressEvery = std::chrono::milliseconds(200);
// Pending offers kept for the user's answer, in all and from any one person (so that one
// person's unanswered offers never leave no place for another's).
inline constexpr std::size_t kMaxFileOffers = 16;
inline constexpr std::size_t kMaxFileOffersPerPerson = 8;
inline constexpr std::string_view kFileChunkTopic = "f";

inline constexpr std::string_view kTransferSent = "Enviado";
inline constexpr std::string_view kTransferRefused = "Rechazado";
inline constexpr std::string_view kTransferSendFailed = "No se pudo enviar";
inline constexpr std::string_view kTransferReceiverLeft = "No se pudo enviar: la otra persona salió de la llamada";
inline constexpr std::string_view kTransferReceived = "Recibido en Descargas/Vokari";
inline constexpr std::string_view kTransferTooMuch = "más datos de los anunciados";
inline constexpr std::string_view kTransferDamaged = "el archivo llegó dañado";
inline constexpr std::string_view kCannotSaveNotice = "No se pudo guardar: ";
// The extended attribute that marks a received file as coming from outside, and its value.
inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kOriginValue = "vokari:";

// What file transfer reaches beyond its record.
struct FileTransferLinks {
  rt::Clock& clock;
  // The window's record: transfer rows, pending offers, notices.
  SharedCall& shared;
  // The people of the call: who a file is offered to, and the names of offers.
  const std::map<PersonKey, PersonRecord>& people;
  PeerSender& peers;
  // The connected media room's data path for chunks; none while no room is up.
  const std::shared_ptr<MediaDataPublisher>& room_data;
  // Where send and finishing tasks run; none before the engine has a runtime.
  const std::optional<boost::asio::any_io_executor>& executor;
  // Where those tasks report back to the engine.
  const rt::QueueSender<CallEvent>& events;
};

// One received chunk packet (topic "f") from a person in the roster.
void receive_file_chunk(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
                        std::span<const std::uint8_t> payload);

// A received offer, answer or completion message.
void handle_file_control(FileTransfers& files, const FileTransferLinks& links, const PersonKey& sender,
                         const proto::RoomControl& message);

// The file commands; false for every other command.
bool handle_file_command(FileTransfers& files, const FileTransferLinks& links, const CallCommand& command);

// The file events (progress and the end of a send, a received file named or refused);
// false for every other kind. A complete received file is checked, flushed to the device
// and named on a worker of the runtime, not on the engine task; its row says
// "Recibiendo" until then.
bool handle_file_event(FileTransfers& files, const FileTransferLinks& links, const CallEvent& event);

// `person` left the media room or the call: every file offered or being sent to them ends
// as failed ("No se pudo enviar: la otra persona salió de la llamada") and its send task
// stops. What was sent after they left reached nobody, and the room has no answer to wait
// for.
void receiver_left(FileTransfers& files, const FileTransferLinks& links, const PersonKey& person);

// The call ended: every incoming file is closed and its temporary file deleted, every
// outgoing offer is forgotten and its send task stopped.
void end_file_transfers(FileTransfers& files);

// The rows the window lists: all but the finished successes (done at least the total, and
// a state text beginning with "Enviado" or "Recibido"), in order.
std::vector<TransferEntry> unfinished_transfers(const std::vector<TransferEntry>& transfers);

// The folder received files go to: the desktop's download folder (`XDG_DOWNLOAD_DIR`,
// else ~/Downloads) + /Vokari; ./Downloads/Vokari when no home can be named.
std::filesystem::path default_downloads_folder();

// Names for a received file called `name`, in the order they are tried: the name itself,
// then "<stem> (n)<ext>" for n = 2 .. 9999, the extension being what follows the last dot
// (a dot at the very start does not count).
std::string numbered_file_name(std::string_view name, std::uint32_t n);

// Creates the folder and, exclusively, the temporary file of the first free name.
std::expected<std::unique_ptr<IncomingFile>, std::string> incoming_file_path(const std::filesystem::path& folder,
                                                                             std::string_view name, std::uint64_t size);

// Appends a chunk; refuses one that would pass the announced size.
std::expected<void, std::string> write_incoming_chunk(IncomingFile& file, std::span<const std::uint8_t> bytes);

// Closes the file and, when its size and digest match, gives it its final name; the path it
// got, or the reason it was refused (the temporary file is then deleted).
std::expected<std::filesystem::path, std::string> finish_incoming_file(IncomingFile& file,
                                                                       const Sha256Digest& expected);

// Sends one accepted file: its digest first, then its chunks one at a time through `room`,
// as far ahead of the bytes the receiver confirmed (`acked`) as its pace allows, and none
// within `kFileChatYield` of the last line of chat (`chat`, when given; half the time while
// lines keep coming), reporting
// `FileProgress` and, last, `FileSendDone` on `events`. Stops quietly once `stop` is
// raised.
boost::asio::awaitable<void> file_send_task(std::filesystem::path path, PersonKey receiver, std::uint32_t transfer_id,
                                            std::shared_ptr<MediaDataPublisher> room, rt::QueueSender<CallEvent> events,
                                            rt::Clock& clock, rt::StopFlag stop, std::shared_ptr<const FileAcked> acked,
                                            std::shared_ptr<const ChatSeen> chat = nullptr);

}  // namespace vokari::engine
