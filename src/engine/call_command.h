#pragma once
// Requests to the call engine. The window, the tray and hot-key thread and the window's
// exit handler send them into one unbounded queue whose only receiver is the engine's
// main loop. Strings, paths and keys move with the command. The order of the kinds is
// fixed (the index of the variant is the kind's number).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/engine/call_event.h"
#include "src/picker/share_source.h"
#include "src/proto/payload.h"

namespace vokari::engine {

using proto::HostActionKind;
using proto::RemoteInput;

// The sound shared with the picture.
enum class SharedAudioMode : std::int32_t {
  None = -1,        // no shared sound
  InputDevice = 0,  // the chosen input device
  AllButThis = 1,   // everything except this program
  OneProgram = 2,   // one application, by its process id
};

// How screen sharing trades sharpness for fluidity: 0 "Automática", 1 "Nitidez", 2 "Fluidez".
using ShareQuality = std::uint32_t;

// What the share picker hands over when a screen or window is chosen.
using ShareChoice = picker::ShareChoice;

namespace command {

struct ToggleMute {};  // 0
struct StopShare {};   // 1
struct SetMicPreview {
  bool on = false;
};  // 2
struct SetEchoCancel {
  bool on = false;
};                            // 3
struct StartNoiseMeasure {};  // 4
struct SetVoiceLeveling {
  bool on = false;
};  // 5
struct SetPushToTalk {
  bool on = false;
};  // 6
struct OpenRoom {
  std::string name;
};  // 7
struct JoinLink {
  std::string link;
  std::string name;
};                 // 8
struct HangUp {};  // 9
struct AdmitPerson {
  PersonKey person{};
};  // 10
struct RejectPerson {
  PersonKey person{};
};  // 11
struct SetMicOpen {
  bool open = false;
};                      // 12
struct SetShareAudio {  // 13
  SharedAudioMode mode = SharedAudioMode::None;
  std::uint32_t process_id = 0;
};
struct StartShare {
  std::optional<ShareChoice> choice;
};                               // 14: absent stops the screen share
struct RefreshAudioSettings {};  // 15
struct SetPickerOpen {
  bool open = false;
};  // 16
struct SelectRemoteScreen {
  PersonKey person{};
};  // 17
struct RequestControl {
  PersonKey person{};
};                                      // 18
struct GrantControl {                   // 19: all four zero withdraws
  std::array<std::uint8_t, 4> flags{};  // mouse, keyboard, two more
  PersonKey person{};
};
struct CutRemoteControl {};  // 20
struct SendRemoteInput {     // 21
  RemoteInput input;
  PersonKey person{};
};
struct SendChat {
  std::string text;
};  // 22
struct SetVoiceVolume {
  PersonKey person{};
  float gain = 1;
};  // 23
struct SetSharedVolume {
  PersonKey person{};
  float gain = 1;
};                     // 24
struct Reserved25 {};  // 25: accepted and ignored
struct SendFile {
  std::filesystem::path path;
};                        // 26
struct AnswerFileOffer {  // 27
  PersonKey person{};
  std::uint32_t transfer_id = 0;
  bool accept = false;
};
struct SetInputDevice {
  std::optional<std::string> device;
};  // 28: absent = system default
struct SetOutputDevice {
  std::optional<std::string> device;
};  // 29: absent = system default
struct SetNoiseReduction {
  bool on = false;
};  // 30
struct SetShareQuality {
  ShareQuality quality = 0;
};                                    // 31
struct AnnotationStroke {             // 32
  std::vector<std::uint32_t> points;  // x low 16 bits, y high 16 bits
  PersonKey owner{};
  std::uint32_t stroke_id = 0;
  std::uint8_t colour = 0;
};
struct ClearAnnotations {
  bool all = false;
  PersonKey owner{};
};  // 33
struct HostRequest {
  HostActionKind action = HostActionKind::Mute;
  PersonKey person{};
};  // 34
struct AnswerSpeakRequest {
  bool open = false;
};  // 35
struct SetHardwareEncoding {
  bool on = false;
};  // 36
struct ShowNotice {
  std::string text;
};  // 37: the call screen's notice line
struct SetPickerTab {
  bool windows = false;
};  // 38: the share picker shows its "Ventana" tab (the preview threads look at windows)

}  // namespace command

using CallCommand =
    std::variant<command::ToggleMute, command::StopShare, command::SetMicPreview, command::SetEchoCancel,
                 command::StartNoiseMeasure, command::SetVoiceLeveling, command::SetPushToTalk, command::OpenRoom,
                 command::JoinLink, command::HangUp, command::AdmitPerson, command::RejectPerson, command::SetMicOpen,
                 command::SetShareAudio, command::StartShare, command::RefreshAudioSettings, command::SetPickerOpen,
                 command::SelectRemoteScreen, command::RequestControl, command::GrantControl, command::CutRemoteControl,
                 command::SendRemoteInput, command::SendChat, command::SetVoiceVolume, command::SetSharedVolume,
                 command::Reserved25, command::SendFile, command::AnswerFileOffer, command::SetInputDevice,
                 command::SetOutputDevice, command::SetNoiseReduction, command::SetShareQuality,
                 command::AnnotationStroke, command::ClearAnnotations, command::HostRequest,
                 command::AnswerSpeakRequest, command::SetHardwareEncoding, command::ShowNotice, command::SetPickerTab>;

}  // namespace vokari::engine
