// Embedded ICC profiles: the pixels of an RGB image in another colour space become sRGB
// through Little CMS, so every encoder (which writes no profile) shows what the source showed.
#include <lcms2.h>

#include <cstring>

#include "engine/codecs/internal.h"

namespace qv::codec {

namespace {

struct Lcms {
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  cmsHPROFILE in = nullptr, out = nullptr;
  cmsHTRANSFORM xf = nullptr;
  ~Lcms() {
    if (xf) cmsDeleteTransform(xf);
    if (in) cmsCloseProfile(in);
    if (out) cmsCloseProfile(out);
    if (ctx) cmsDeleteContext(ctx);
  }
};

// Profiles named sRGB are taken at their word: the common case costs no transform.
bool names_srgb(cmsHPROFILE p) {
  char name[256] = "";
  cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", name, sizeof name);
  return std::strstr(name, "sRGB") != nullptr;
}

}  // namespace

void convert_to_srgb(DecodedImage& img, std::string_view icc) {
  if (icc.empty() || img.empty()) return;
  cmsUInt32Number format;
  switch (img.color) {
    case ColorType::RGB8: format = TYPE_RGB_8; break;
    case ColorType::RGBA8: format = TYPE_RGBA_8; break;
    case ColorType::RGB16: format = TYPE_RGB_16; break;
    case ColorType::RGBA16: format = TYPE_RGBA_16; break;
    default: return;  // grey stays as it is
  }
  Lcms l;
  if (!l.ctx) return;
  cmsSetLogErrorHandlerTHR(l.ctx, nullptr);
  l.in = cmsOpenProfileFromMemTHR(l.ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  // A damaged profile, or one of other colours (a CMYK profile of pixels already made RGB), is left alone.
  if (!l.in || cmsGetColorSpace(l.in) != cmsSigRgbData || names_srgb(l.in)) return;
  l.out = cmsCreate_sRGBProfileTHR(l.ctx);
  if (!l.out) return;
  l.xf = cmsCreateTransformTHR(l.ctx, l.in, format, l.out, format, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA);
  if (!l.xf) return;
  const std::size_t stride = std::size_t{img.width} * pixel_bytes(img.color);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::uint8_t* row = img.data.data() + y * stride;
    cmsDoTransform(l.xf, row, row, img.width);
  }
}

}  // namespace qv::codec
