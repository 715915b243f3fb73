// Colour descriptions: pixels that an embedded ICC profile, PNG gAMA/cHRM or a HEIF nclx box
// describe as other than sRGB become sRGB through Little CMS, so every encoder (which writes no
// profile) shows what a colour-managed viewer showed of the source.
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/codecs/internal.h"

namespace qv::codec {

namespace {

struct Lcms {
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  cmsHPROFILE in = nullptr, out = nullptr;
  cmsHTRANSFORM xf = nullptr;
  Lcms() {
    if (ctx) cmsSetLogErrorHandlerTHR(ctx, nullptr);
  }
  ~Lcms() {
    if (xf) cmsDeleteTransform(xf);
    if (in) cmsCloseProfile(in);
    if (out) cmsCloseProfile(out);
    if (ctx) cmsDeleteContext(ctx);
  }
  Lcms(const Lcms&) = delete;
  Lcms& operator=(const Lcms&) = delete;
};

constexpr cmsUInt32Number kIntent = INTENT_PERCEPTUAL;
constexpr cmsFloat64Number kSrgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
// BT.709's inverse camera curve, which the video transfers (BT.601, BT.2020) share.
constexpr cmsFloat64Number kBt709Curve[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
// The luminance the HDR transfers put diffuse white at (BT.2408); brighter highlights clip.
constexpr double kHdrWhiteNits = 203;

cmsCIExyY d65() {
  cmsCIExyY w;
  cmsWhitePointFromTemp(&w, 6504);
  return w;
}

// The lcms layout of pixels in a profile's colour space; 0 when they do not go together.
cmsUInt32Number pixel_format(ColorType c, cmsColorSpaceSignature space) {
  if (space == cmsSigRgbData) {
    switch (c) {
      case ColorType::RGB8: return TYPE_RGB_8;
      case ColorType::RGBA8: return TYPE_RGBA_8;
      case ColorType::RGB16: return TYPE_RGB_16;
      case ColorType::RGBA16: return TYPE_RGBA_16;
      default: return 0;
    }
  }
  if (space == cmsSigGrayData) {
    switch (c) {
      case ColorType::L8: return TYPE_GRAY_8;
      case ColorType::LA8: return TYPE_GRAYA_8;
      case ColorType::L16: return TYPE_GRAY_16;
      case ColorType::LA16: return TYPE_GRAYA_16;
      default: return 0;
    }
  }
  return 0;
}

// sRGB for colour pixels; for grey ones the grey of sRGB's tone curve, so grey stays one channel.
cmsHPROFILE srgb_for(cmsContext ctx, cmsColorSpaceSignature space) {
  if (space == cmsSigRgbData) return cmsCreate_sRGBProfileTHR(ctx);
  cmsToneCurve* curve = cmsBuildParametricToneCurve(ctx, 4, kSrgbCurve);
  if (!curve) return nullptr;
  const cmsCIExyY white = d65();
  cmsHPROFILE p = cmsCreateGrayProfileTHR(ctx, &white, curve);
  cmsFreeToneCurve(curve);
  return p;
}

// Whether `in` shows pixels as sRGB does: no test colour (a grid of the cube, or of the grey
// axis, denser in the shadows where tone curves part) moves by two 8-bit steps or more. sRGB
// profiles of different makers part by less (in the deepest shadows, where their curves are
// tables, and at the gamut's corners, where their matrices were rounded); a gamma of 2.2 for
// sRGB's curve moves the shadows by five steps. Decided by what the profile does, never by
// what it is called.
bool shows_as_srgb(cmsContext ctx, cmsHPROFILE in, cmsHPROFILE out, bool grey) {
  static constexpr std::array<std::uint16_t, 10> kLevels = {0, 2, 6, 14, 30, 60, 100, 150, 200, 255};
  std::vector<std::uint16_t> probe;
  if (grey) {
    for (unsigned v = 0; v < 256; v += 3) probe.push_back(static_cast<std::uint16_t>(v * 257));
  } else {
    for (auto r : kLevels)
      for (auto g : kLevels)
        for (auto b : kLevels)
          probe.insert(probe.end(), {std::uint16_t(r * 257), std::uint16_t(g * 257), std::uint16_t(b * 257)});
  }
  const cmsUInt32Number format = grey ? TYPE_GRAY_16 : TYPE_RGB_16;
  cmsHTRANSFORM xf =
      cmsCreateTransformTHR(ctx, in, format, out, format, kIntent, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  if (!xf) return false;
  std::vector<std::uint16_t> got(probe.size());
  const cmsUInt32Number pixels = static_cast<cmsUInt32Number>(probe.size() / (grey ? 1 : 3));
  cmsDoTransform(xf, probe.data(), got.data(), pixels);
  cmsDeleteTransform(xf);
  for (std::size_t i = 0; i < probe.size(); ++i)
    if (std::abs(int(got[i]) - int(probe[i])) >= 2 * 257) return false;
  return true;
}

// The profiles judged lately and whether each shows pixels as sRGB does: the files of a batch
// mostly carry the same one or two, and judging one costs as much as decoding a small picture.
class RecentVerdicts {
 public:
  std::optional<bool> find(std::string_view icc) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [bytes, srgb] : seen_)
      if (bytes == icc) return srgb;
    return std::nullopt;
  }
  void add(std::string_view icc, bool srgb) {
    if (icc.size() > kMaxBytes) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (seen_.size() == kEntries) seen_.pop_front();
    seen_.emplace_back(std::string(icc), srgb);
  }

 private:
  static constexpr std::size_t kEntries = 8, kMaxBytes = 64 << 10;
  std::mutex mu_;
  std::deque<std::pair<std::string, bool>> seen_;
};

RecentVerdicts& recent_verdicts() {
  static RecentVerdicts v;
  return v;
}

// The pixels through l.in into sRGB, when the profile is of their colours and changes them.
// `icc`: the profile's bytes, when it came as such.
void apply(Lcms& l, DecodedImage& img, std::string_view icc = {}) {
  const cmsColorSpaceSignature space = cmsGetColorSpace(l.in);
  const cmsUInt32Number format = pixel_format(img.color, space);
  // A profile of other colours (a CMYK profile of pixels already made RGB) is left alone.
  if (!format) return;
  const std::optional<bool> known = icc.empty() ? std::nullopt : recent_verdicts().find(icc);
  if (known == true) return;
  l.out = srgb_for(l.ctx, space);
  if (!l.out) return;
  if (!known) {
    const bool srgb = shows_as_srgb(l.ctx, l.in, l.out, space == cmsSigGrayData);
    if (!icc.empty()) recent_verdicts().add(icc, srgb);
    if (srgb) return;
  }
  l.xf = cmsCreateTransformTHR(l.ctx, l.in, format, l.out, format, kIntent, cmsFLAGS_COPY_ALPHA);
  if (!l.xf) return;
  const std::size_t stride = std::size_t{img.width} * pixel_bytes(img.color);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::uint8_t* row = img.data.data() + y * stride;
    cmsDoTransform(l.xf, row, row, img.width);
  }
}

// An HDR transfer as a table: the signal to display light relative to diffuse white.
cmsToneCurve* hdr_curve(cmsContext ctx, Transfer t) {
  constexpr int kEntries = 4096;
  std::vector<cmsFloat32Number> v(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    const double e = double(i) / (kEntries - 1);
    double nits;
    if (t == Transfer::Pq) {
      constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                       c3 = 2392.0 / 4096 * 32;
      const double p = std::pow(e, 1 / m2);
      nits = 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
    } else {
      // HLG's scene light, shown on its nominal 1000 cd/m2 display (system gamma 1.2).
      constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
      const double scene = e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
      nits = 1000 * std::pow(scene, 1.2);
    }
    v[i] = static_cast<cmsFloat32Number>(std::min(1.0, nits / kHdrWhiteNits));
  }
  return cmsBuildTabulatedToneCurveFloat(ctx, kEntries, v.data());
}

cmsToneCurve* tone_curve(cmsContext ctx, const ColourDescription& d) {
  switch (d.transfer) {
    case Transfer::Srgb: return cmsBuildParametricToneCurve(ctx, 4, kSrgbCurve);
    case Transfer::Bt709: return cmsBuildParametricToneCurve(ctx, 4, kBt709Curve);
    case Transfer::Gamma: return cmsBuildGamma(ctx, d.gamma);
    case Transfer::Pq:
    case Transfer::Hlg: return hdr_curve(ctx, d.transfer);
  }
  return nullptr;
}

bool plausible(double x, double y) { return x > 0 && x < 1 && y > 0 && y < 1 && x + y <= 1; }

// sRGB's own primaries and white (as PNG writers put them in cHRM beside gAMA 1/2.2).
bool srgb_chromaticities(const Chromaticities& c) {
  auto near = [](double a, double b) { return std::abs(a - b) < 0.001; };
  return near(c.red_x, 0.64) && near(c.red_y, 0.33) && near(c.green_x, 0.30) && near(c.green_y, 0.60) &&
         near(c.blue_x, 0.15) && near(c.blue_y, 0.06) && near(c.white_x, 0.3127) && near(c.white_y, 0.3290);
}

}  // namespace

void convert_to_srgb(DecodedImage& img, std::string_view icc) {
  if (icc.empty() || img.empty()) return;
  Lcms l;
  if (!l.ctx) return;
  // A damaged profile is left alone.
  l.in = cmsOpenProfileFromMemTHR(l.ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (l.in) apply(l, img, icc);
}

void convert_to_srgb(DecodedImage& img, const ColourDescription& d) {
  const bool grey = channels_of(img.color) <= 2;  // takes the tone curve only
  if (img.empty() || (d.transfer == Transfer::Srgb && (grey || !d.primaries || srgb_chromaticities(*d.primaries))))
    return;
  if (d.transfer == Transfer::Gamma && !(d.gamma > 0.05 && d.gamma < 20)) return;
  Lcms l;
  if (!l.ctx) return;
  cmsToneCurve* curve = tone_curve(l.ctx, d);
  if (!curve) return;
  cmsCIExyY white = d65();
  cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  if (const auto& p = d.primaries; p && plausible(p->white_x, p->white_y) && plausible(p->red_x, p->red_y) &&
                                   plausible(p->green_x, p->green_y) && plausible(p->blue_x, p->blue_y)) {
    white = {p->white_x, p->white_y, 1};
    primaries = {{p->red_x, p->red_y, 1}, {p->green_x, p->green_y, 1}, {p->blue_x, p->blue_y, 1}};
  }
  if (grey) {
    l.in = cmsCreateGrayProfileTHR(l.ctx, &white, curve);
  } else {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    l.in = cmsCreateRGBProfileTHR(l.ctx, &white, &primaries, curves);
  }
  cmsFreeToneCurve(curve);
  if (l.in) apply(l, img);
}

struct CmykToSrgb::State {
  Lcms l;
};

std::unique_ptr<CmykToSrgb> CmykToSrgb::make(std::string_view icc, bool inverted) {
  if (icc.empty()) return nullptr;
  auto s = std::make_unique<State>();
  Lcms& l = s->l;
  if (!l.ctx) return nullptr;
  l.in = cmsOpenProfileFromMemTHR(l.ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!l.in || cmsGetColorSpace(l.in) != cmsSigCmykData) return nullptr;
  l.out = cmsCreate_sRGBProfileTHR(l.ctx);
  if (!l.out) return nullptr;
  l.xf = cmsCreateTransformTHR(l.ctx, l.in, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, l.out, TYPE_RGB_8, kIntent, 0);
  if (!l.xf) return nullptr;
  return std::unique_ptr<CmykToSrgb>(new CmykToSrgb(std::move(s)));
}

CmykToSrgb::CmykToSrgb(std::unique_ptr<State> s) : s_(std::move(s)) {}
CmykToSrgb::~CmykToSrgb() = default;

void CmykToSrgb::row(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const {
  cmsDoTransform(s_->l.xf, cmyk, rgb, pixels);
}

}  // namespace qv::codec
