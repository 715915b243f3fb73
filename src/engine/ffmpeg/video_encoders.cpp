// Each video encoder's descriptor, and the list of them.
#include "engine/ffmpeg/video_encoders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace qv {

void usual_rate_arguments(const RateAsk& r, std::vector<std::string>& a) {
  const std::string rate(r.rate), buffer(r.buffer), preset(r.preset);
  if (r.target) a.insert(a.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize", buffer, "-preset", preset});
  else a.insert(a.end(), {"-crf", std::to_string(r.crf), "-preset", preset, "-maxrate", rate, "-bufsize", buffer});
}

std::string svt_av1_preset(const std::string& preset) {
  static constexpr std::pair<std::string_view, std::string_view> kScale[] = {
      {"ultrafast", "12"}, {"superfast", "11"}, {"veryfast", "10"}, {"faster", "9"},   {"fast", "8"},
      {"medium", "7"},     {"slow", "5"},       {"slower", "4"},    {"veryslow", "2"}, {"placebo", "0"}};
  for (auto [name, number] : kScale)
    if (preset == name) return std::string(number);
  return preset;
}

std::string_view alpha_decoder(std::string_view codec) { return codec == "vp8" ? "libvpx" : "libvpx-vp9"; }

namespace {

using namespace std::string_view_literals;

// Found by writing each encoder into each container and decoding the result: H.265 gets no codec
// tag in AVI, VP9, ProRes and AV1 none in MPEG-TS, the MP4 family other than MP4 itself takes
// H.264 only, and SVT-AV1 hangs after a muxer refuses its stream (MOV, FLV, 3GP). MPEG program
// streams time only some of the frames, and no reader recovers H.265's timing from them.
constexpr std::array kH264In = {"mp4"sv, "mov"sv,  "mkv"sv, "avi"sv, "wmv"sv, "flv"sv, "m4v"sv,
                                "3gp"sv, "mpeg"sv, "mpg"sv, "vob"sv, "ts"sv,  "mts"sv};
constexpr std::array kH265In = {"mp4"sv, "mov"sv, "mkv"sv, "ts"sv, "mts"sv};
constexpr std::array kVp9In = {"mp4"sv, "mkv"sv, "webm"sv, "avi"sv, "wmv"sv};
constexpr std::array kAv1In = {"mp4"sv, "mkv"sv, "avi"sv, "wmv"sv};
constexpr std::array kProResIn = {"mov"sv, "mkv"sv, "avi"sv};
constexpr std::array kTheoraIn = {"ogv"sv};

constexpr std::array kAsksH264 = {"h264"sv};
constexpr std::array kAsksH265 = {"hevc"sv, "h265"sv};
constexpr std::array kAsksVp9 = {"vp9"sv};
constexpr std::array kAsksAv1 = {"av1"sv};
constexpr std::array kAsksProRes = {"prores"sv};

// H.264 reorders frames unless told not to.
constexpr std::array kNoReordering = {"-bf"sv, "0"sv};
constexpr std::array kX265Threads = {"-threads"sv, "4"sv};

// x265 counts chromaticities in 0.00002 and luminance in 0.0001 cd/m2.
std::string x265_hdr_params(const HdrSideData& d) {
  char buf[256];
  std::string out;
  if (d.primaries && d.luminance) {
    const auto& p = *d.primaries;
    const auto [lo, hi] = *d.luminance;
    auto c = [](double v) { return std::lround(std::clamp(v, 0.0, 1.0) * 50000.0); };
    auto l = [](double v) { return std::llround(std::clamp(v, 0.0, 400000.0) * 10000.0); };
    std::snprintf(buf, sizeof buf, "master-display=G(%ld,%ld)B(%ld,%ld)R(%ld,%ld)WP(%ld,%ld)L(%lld,%lld)", c(p[2]),
                  c(p[3]), c(p[4]), c(p[5]), c(p[0]), c(p[1]), c(p[6]), c(p[7]), l(hi), l(lo));
    out = buf;
  }
  if (d.light_level) {
    std::snprintf(buf, sizeof buf, "max-cll=%u,%u", d.light_level->first, d.light_level->second);
    out.append(out.empty() ? "" : ":").append(buf);
  }
  return out;
}

// SVT-AV1 takes the plain numbers.
std::string svt_av1_hdr_params(const HdrSideData& d) {
  char buf[256];
  std::string out;
  if (d.primaries && d.luminance) {
    const auto& p = *d.primaries;
    const auto [lo, hi] = *d.luminance;
    std::snprintf(buf, sizeof buf, "mastering-display=G(%.5f,%.5f)B(%.5f,%.5f)R(%.5f,%.5f)WP(%.5f,%.5f)L(%.4f,%.6f)",
                  p[2], p[3], p[4], p[5], p[0], p[1], p[6], p[7], hi, lo);
    out = buf;
  }
  if (d.light_level) {
    std::snprintf(buf, sizeof buf, "content-light=%u,%u", d.light_level->first, d.light_level->second);
    out.append(out.empty() ? "" : ":").append(buf);
  }
  return out;
}

}  // namespace

namespace video_encoder {

extern constinit const VideoEncoder kH264{
    .name = "libx264",
    .codec = "h264",
    .display_name = "H.264",
    .asked_as = kAsksH264,
    .containers = kH264In,
    .shown_order_arguments = kNoReordering,
};

extern constinit const VideoEncoder kH265{
    .name = "libx265",
    .codec = "hevc",
    .display_name = "H.265",
    .asked_as = kAsksH265,
    .containers = kH265In,
    .params_option = "-x265-params",
    .params_lead = kX265Threads,
    .params = "pools=4:frame-threads=2",
    .hdr_pixels = "yuv420p10le",
    .hdr_params = x265_hdr_params,
};

extern constinit const VideoEncoder kVp9{
    .name = "libvpx-vp9",
    .codec = "vp9",
    .display_name = "VP9",
    .asked_as = kAsksVp9,
    .containers = kVp9In,
    // libvpx takes a maximum rate with a rate factor only beside a bit rate, as in WebM.
    .rate_arguments =
        [](const RateAsk& r, std::vector<std::string>& a) {
          if (r.target) return usual_rate_arguments(r, a);
          const std::string rate(r.rate);
          a.insert(a.end(), {"-crf", std::to_string(r.crf), "-b:v", rate, "-preset", std::string(r.preset), "-maxrate",
                             rate, "-bufsize", std::string(r.buffer)});
        },
    // FFmpeg hands it no mastering display: WebM and Matroska get one only from the source's container.
    .hdr_pixels = "yuv420p10le",
    .alpha_pixels = "yuva420p",
};

extern constinit const VideoEncoder kAv1{
    .name = "libsvtav1",
    .codec = "av1",
    .display_name = "AV1",
    .asked_as = kAsksAv1,
    .containers = kAv1In,
    // SVT-AV1 refuses a maximum rate that is not above the target rate, and its variable rate
    // overshoots a small target by a tenth: its constant rate stays within it.
    .rate_arguments =
        [](const RateAsk& r, std::vector<std::string>& a) {
          if (!r.target) return usual_rate_arguments(r, a);
          a.insert(a.end(), {"-b:v", std::string(r.rate), "-preset", std::string(r.preset)});
        },
    .preset = svt_av1_preset,
    .max_kbps = 100000,
    .params_option = "-svtav1-params",
    .target_params = "rc=2",
    .hdr_pixels = "yuv420p10le",
    .hdr_params = svt_av1_hdr_params,
};

extern constinit const VideoEncoder kProRes{
    .name = "prores_ks",
    .codec = "prores",
    .display_name = "ProRes",
    .asked_as = kAsksProRes,
    .containers = kProResIn,
    .rate_control = false,
};

// Ogg's video, whatever was asked; it takes a bit rate alone.
extern constinit const VideoEncoder kTheora{
    .name = "libtheora",
    .codec = "theora",
    .display_name = "Theora",
    .containers = kTheoraIn,
    .rate_factor = false,
};

}  // namespace video_encoder

namespace {

constexpr const VideoEncoder* kEncoders[] = {&video_encoder::kH264, &video_encoder::kH265,   &video_encoder::kVp9,
                                             &video_encoder::kAv1,  &video_encoder::kProRes, &video_encoder::kTheora};

bool one_of(std::span<const std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

std::span<const VideoEncoder* const> video_encoders() { return kEncoders; }

const VideoEncoder* find_video_encoder(std::string_view name) {
  for (const VideoEncoder* e : kEncoders)
    if (e->name == name) return e;
  return nullptr;
}

const VideoEncoder& default_video_encoder() { return video_encoder::kH264; }

const VideoEncoder& asked_video_encoder(std::string_view codec) {
  for (const VideoEncoder* e : kEncoders)
    if (one_of(e->asked_as, codec)) return *e;
  return default_video_encoder();
}

std::string_view encoder_display_name(std::string_view name) {
  const VideoEncoder* e = find_video_encoder(name);
  return e ? e->display_name : name;
}

bool encoder_fits(const VideoEncoder& e, std::string_view ext) { return one_of(e.containers, ext); }

std::uint32_t video_rate_ceiling_kbps() {
  std::uint32_t ceiling = 0;
  for (const VideoEncoder* e : kEncoders)
    if (e->max_kbps != 0 && (ceiling == 0 || e->max_kbps < ceiling)) ceiling = e->max_kbps;
  return ceiling;
}

std::string encoder_choices(bool (*have)(const VideoEncoder& e)) {
  std::vector<std::string_view> names;
  for (const VideoEncoder* e : kEncoders)
    if (!e->asked_as.empty() && have(*e)) names.push_back(e->display_name);
  std::string line;
  for (std::size_t i = 0; i < names.size(); ++i) {
    line += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    line += names[i];
  }
  return line;
}

}  // namespace qv
