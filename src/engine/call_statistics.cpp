/*
 * Collects the media room's counters one request at a time and turns them into figures for the
 * user's own sending and for each other person. `statistics_pass` sets one deadline, and
 * `limited_request` gives back either a request's records or nothing. Own video records go
 * straight to `apply_sending`, while a person's records are gathered over their tracks and then
 * handed to `apply_person`. Both compare with the counters of the previous pass before storing the
 * new ones, an order the rates depend on. The shared record is locked only in these two functions,
 * which do not suspend, so its mutex is not held across a request.
 */
#include "src/engine/call_statistics.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/engine/diagnostic_log.h"
#include "utils/async/spawn.h"
#include "utils/async/spawn_beside.h"
#include "utils/async/wait.h"

namespace vokari::engine {

namespace asio = boost::asio;

namespace {

// The person's totals over all their tracks in one pass.
struct PersonTotals {
  std::uint64_t bytes = 0;
  std::int64_t lost = 0;
  std::uint64_t frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double round_trip = 0;
  std::string codec;
  std::optional<SharedSoundCounters> shared_sound;
};

// Seconds from `before` to `now`: 0 when the clock went backwards, at least 0.1.
double elapsed_seconds(rt::MonoTime before, rt::MonoTime now) {
  const double seconds = now > before ? std::chrono::duration<double>(now - before).count() : 0.0;
  // The floor also keeps the rates' divisor away from zero.
  return std::max(seconds, 0.1);
}

// Growth of a counter, or 0 when it went back: 500 after 800 gives 0, where a plain unsigned
// subtraction would wrap to a huge number.
template <class T>
T rise(T now, T before) {
  return now > before ? now - before : T{0};
}

const char* limitation_text(stats::QualityLimitationReason reason) {
  switch (reason) {
    case stats::QualityLimitationReason::None: return "None";
    case stats::QualityLimitationReason::Cpu: return "Cpu";
    case stats::QualityLimitationReason::Bandwidth: return "Bandwidth";
    case stats::QualityLimitationReason::Other: return "Other";
  }
  // Reached only for a value outside the four named reasons.
  return "Other";
}

// One request, within the pass's limit (`due`); nothing when it failed, was cancelled or
// did not end in time, and no request at all when the time is already up.
asio::awaitable<std::optional<std::vector<stats::RtcStats>>> limited_request(rt::Clock& clock, rt::MonoTime due,
                                                                             const StatsRequest& request) {
  const rt::MonoTime now = clock.now();
  if (now >= due) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  // A request may wait for the media library's busy thread before its first wait: beside
  // the pass, so that the limit holds.
  auto task = rt::spawn_beside(
      executor, [request]() { return request(); }, "estadisticas");
  // However the wait ends (its limit, or the pass ended by a command), a request still
  // under way is ended with it: its late answer is dropped with the task.
  const std::unique_ptr<decltype(task), void (*)(decltype(task)*)> end_request(&task, [](auto* t) { t->abort(); });
  // Waits only for what is left of the pass: if earlier requests used 350 of the 500 ms, this one
  // gets 150 ms.
  rt::Sleep limit(clock, due - now);
  auto first = co_await rt::select(task, limit);
  if (first.index() == 1) co_return std::nullopt;
  auto& joined = std::get<0>(first);
  // Two layers can be empty: the outcome of the task, and the request's own result inside it.
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::move(**joined);
}

void apply_sending(SendBaseline& base, const StatisticsLinks& links, const stats::OutboundRtpStats& record) {
  const rt::MonoTime now = links.clock.now();
  const double elapsed = elapsed_seconds(base.instant.value_or(links.started_at), now);
  // Bytes become megabits: 250000 more bytes over 2 s are 250000 * 8 / 2 / 1e6 = 1 Mbit/s.
  const double mbps = static_cast<double>(rise(record.sent.bytes_sent, base.bytes_sent)) * 8 / elapsed / 1e6;
  const double fps = static_cast<double>(rise(record.outbound.frames_encoded, base.frames_encoded)) / elapsed;
  const bool hardware = links.hardware_in_use.load(std::memory_order_acquire);
  {
    // The block ends the guard before the baseline is updated, so the four figures are changed
    // under one lock and the mutex is released early.
    auto state = links.shared.lock();
    state->send_mbps = static_cast<float>(mbps);
    state->send_fps = static_cast<float>(fps);
    // While the hardware encoder is in use, the name already in the record is left alone.
    if (!hardware) state->encoder_name = record.outbound.encoder_implementation;
    state->limitation = limitation_text(record.outbound.quality_limitation_reason);
  }
  base.bytes_sent = record.sent.bytes_sent;
  base.frames_encoded = record.outbound.frames_encoded;
  base.instant = now;
}

void add_records(PersonTotals& totals, const std::vector<stats::RtcStats>& records, bool shared_sound) {
  for (const auto& record : records) {
    if (const auto* in = std::get_if<stats::InboundRtpStats>(&record)) {
      // Bytes and losses add up over the person's tracks, unlike the picture figures below, which
      // are replaced.
      totals.bytes += in->inbound.bytes_received;
      totals.lost += in->received.packets_lost;
      // Sound records have no picture size, so one that comes after the video record does not
      // reset the size and frame count to 0.
      if (in->inbound.frame_width != 0) {
        totals.width = in->inbound.frame_width;
        totals.height = in->inbound.frame_height;
        totals.frames = in->inbound.frames_decoded;
      }
      if (shared_sound) {
        totals.shared_sound = SharedSoundCounters{.total_samples = in->inbound.total_samples_received,
                                                  .concealed_samples = in->inbound.concealed_samples,
                                                  .jitter_buffer_delay = in->inbound.jitter_buffer_delay,
                                                  .emitted_count = in->inbound.jitter_buffer_emitted_count};
      }
    } else if (const auto* codec = std::get_if<stats::CodecStats>(&record)) {
      std::string_view mime = codec->codec.mime_type;
      // Only video codecs count, so a sound codec cannot replace the name; "video/VP8" is kept as
      // "VP8".
      if (mime.starts_with("video")) {
        while (mime.starts_with("video/")) mime.remove_prefix(6);
        totals.codec = std::string(mime);
      }
    } else if (const auto* pair = std::get_if<stats::CandidatePairStats>(&record)) {
      // Only a nominated candidate pair gives the round trip, in seconds; if several do, the last
      // one read stands.
      if (pair->pair.nominated) totals.round_trip = pair->pair.current_round_trip_time;
    }
  }
}

void apply_person(const StatisticsLinks& links, RoomStatistics& room, const PersonKey& key,
                  const PersonTotals& totals) {
  auto it = links.people.find(key);
  // The lookup uses `find`, so a key that is not among the people adds no entry and the pass
  // leaves it out.
  if (it == links.people.end()) return;
  PersonRecord& person = it->second;
  const rt::MonoTime now = links.clock.now();
  const double elapsed = elapsed_seconds(person.previous_pass, now);
  // Here the unit is kilobits: 50000 more bytes over 2 s are 50000 * 8 / 2 / 1000 = 200 kbit/s.
  const double kbps = static_cast<double>(rise(totals.bytes, person.received_bytes)) * 8 / elapsed / 1000;
  const double fps = static_cast<double>(rise(totals.frames, person.frames)) / elapsed;
  person.received_bytes = totals.bytes;
  person.frames = totals.frames;
  person.previous_pass = now;

  // Stays empty when no shared-sound counters came in, which then clears the figures in the
  // person's row.
  std::optional<SharedAudioFigures> figures;
  if (totals.shared_sound) {
    const SharedSoundDelta delta = shared_sound_delta(person, *totals.shared_sound);
    figures = SharedAudioFigures{.source = links.mixer.source_stats(person.shared_sound_key),
                                 .jitter_delay_ms = delta.buffer_ms,
                                 .concealed_percent = delta.concealed_percent};
    // The room is told only when the delay changed, and in seconds: 300 ms is passed as 0.3.
    if (adapt_minimum_delay(person, delta.concealed_percent)) {
      room.set_shared_sound_minimum_delay(key, person.minimum_delay_ms / 1000.0);
    }
    write_diagnostic_log(links.data_folder, unix_now_seconds(links.clock), person.name, *figures,
                         person.minimum_delay_ms);
  }

  // Locked only now, after the mixer, the room and the log have been dealt with, because the mutex
  // must not be held across such work.
  auto state = links.shared.lock();
  auto row = std::find_if(state->participants.begin(), state->participants.end(),
                          [&](const ParticipantRow& r) { return r.key == key; });
  if (row == state->participants.end()) return;
  // The round trip goes from seconds to milliseconds: 0.045 becomes 45.
  row->delay_ms = static_cast<float>(totals.round_trip * 1000);
  row->download_kbps = static_cast<float>(kbps);
  row->received_fps = static_cast<float>(fps);
  row->video_width = totals.width;
  row->video_height = totals.height;
  row->packets_lost = totals.lost;
  row->codec = totals.codec;
  row->shared_audio_figures = figures;
}

}  // namespace

SharedSoundDelta shared_sound_delta(PersonRecord& person, const SharedSoundCounters& now) {
  std::uint64_t total = now.total_samples;
  std::uint64_t concealed = now.concealed_samples;
  std::uint64_t emitted = now.emitted_count;
  double delay = now.jitter_buffer_delay;
  // The sample total alone decides whether the track started again. If it fell, the new counters
  // are taken whole as the change; otherwise the differences are used.
  if (now.total_samples >= person.total_samples) {
    total = now.total_samples - person.total_samples;
    concealed = rise(now.concealed_samples, person.concealed_samples);
    emitted = rise(now.emitted_count, person.emitted_count);
    delay = now.jitter_buffer_delay - person.jitter_buffer_delay;
  }
  person.total_samples = now.total_samples;
  person.concealed_samples = now.concealed_samples;
  person.emitted_count = now.emitted_count;
  person.jitter_buffer_delay = now.jitter_buffer_delay;
  // With 96000 new samples, 480 of them concealed, the share is 0.5 %; 9600 s of added delay over
  // 96000 emitted samples average 100 ms. The divisors are at least 1, so a pass without new
  // samples gives 0 % instead of dividing by zero.
  return SharedSoundDelta{
      .buffer_ms = static_cast<float>(delay / static_cast<double>(std::max<std::uint64_t>(emitted, 1)) * 1000),
      .concealed_percent = static_cast<float>(static_cast<double>(concealed) * 100 /
                                              static_cast<double>(std::max<std::uint64_t>(total, 1)))};
}

// Keeps two runs in the person's record, high and zero, and moves the delay when one is long
// enough. From 200 ms, passes at 0.8 % and 0.9 % set the high run and then raise the delay to 300
// ms.
bool adapt_minimum_delay(PersonRecord& person, double concealed_percent) {
  const std::uint32_t before = person.minimum_delay_ms;
  if (concealed_percent > kHighConcealmentPercent) {
    person.zero_concealment_run = 0;
    if (person.high_concealment_run >= 1) {
      person.high_concealment_run = 0;
      // The run starts over after a rise, so the next rise needs two more high passes. At 500 ms
      // the cap holds and the function returns false.
      person.minimum_delay_ms = std::min(before + kMinimumDelayStepMs, kMinimumDelayCeilingMs);
    } else {
      person.high_concealment_run = 1;
    }
  } else if (concealed_percent == 0) {
    person.high_concealment_run = 0;
    // The run counts earlier passes, so 59 here means that this one is the 60th.
    if (person.zero_concealment_run >= kZeroConcealmentPasses - 1) {
      person.zero_concealment_run = 0;
      // Raising the value to at least 300 before taking off 100 holds the floor and keeps the
      // unsigned subtraction from wrapping: 500 gives 400, and 200 stays 200.
      person.minimum_delay_ms = std::max(before, kMinimumDelayFloorMs + kMinimumDelayStepMs) - kMinimumDelayStepMs;
    } else {
      ++person.zero_concealment_run;
    }
  } else {
    // Exactly 0.5 % lands here too, as the high test is strict; not-a-number fails both
    // comparisons above.
    person.high_concealment_run = 0;  // a little concealment, or not a number
  }
  return person.minimum_delay_ms != before;
}

// The links are taken by value so that the coroutine holds its own copy while suspended, though
// the objects they refer to are not copied.
asio::awaitable<void> statistics_pass(StatisticsRecord& record, StatisticsLinks links) {
  // Holding a shared pointer keeps the room alive through the awaits, even if the record's pointer
  // is replaced meanwhile.
  const std::shared_ptr<RoomStatistics> room = record.room;
  if (!room) co_return;
  // Fixed once for the whole pass; a limit set per request would let the total grow with the
  // number of tracks.
  const rt::MonoTime due = links.clock.now() + kStatsPassLimit;

  for (const StatsRequest& request : room->local_video_requests()) {
    auto records = co_await limited_request(links.clock, due, request);
    if (!records) continue;
    for (const auto& r : *records) {
      if (const auto* out = std::get_if<stats::OutboundRtpStats>(&r)) apply_sending(record.send_baseline, links, *out);
    }
  }

  for (const RemoteParticipantRequests& participant : room->remote_requests()) {
    const auto key = key_from_identity(participant.identity);
    // An identity that is not 64 hexadecimal characters names no person key, so its tracks are not
    // even asked for.
    if (!key) continue;
    PersonTotals totals;
    for (const RemoteTrackRequest& track : participant.tracks) {
      auto records = co_await limited_request(links.clock, due, track.request);
      if (records) add_records(totals, *records, track.shared_sound);
    }
    // Runs once per person, after their last track, so that the sums are compared as a whole with
    // the previous pass. The person is looked up inside, after the awaits, so no iterator into the
    // map is held across a suspension.
    apply_person(links, *room, *key, totals);
  }
}

}  // namespace vokari::engine
