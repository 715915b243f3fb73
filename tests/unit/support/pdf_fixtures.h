#pragma once
// PDFs and JPEGs made at test time, and the checks every PDF output gets:
// `qpdf --check` and a pdftoppm render compared with the source's.
#define POINTERHOLDER_TRANSITION 4
#include <sys/wait.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <gtest/gtest.h>

#include "engine/pdf/recompress_pdf.h"

namespace qv::testing {

// A smooth picture with noise, so that it is large as a JPEG and still renders recognisably.
inline std::vector<unsigned char> noisy_pixels(int w, int h, int comps, unsigned seed = 1, int noise = 40) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * comps);
  unsigned s = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) {
        s = s * 1103515245u + 12345u;
        int base = (c == 0 ? x * 255 / w : c == 1 ? y * 255 / h : ((x + y) * 127) / (w + h) + 64);
        int v = base + static_cast<int>((s >> 16) % (2 * noise + 1)) - noise;
        px[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<unsigned char>(std::clamp(v, 0, 255));
      }
  return px;
}

// libjpeg straight: 1, 3 or 4 (CMYK) components at a quality. Defined in jpeg_bytes.cpp, so that
// libjpeg's macros (JPEG_MAX_DIMENSION among them) stay out of the tests that include this.
std::string jpeg_bytes(const std::vector<unsigned char>& px, int w, int h, int comps, int quality);

// Pads a JPEG to exactly `target` bytes with a comment segment after SOI.
inline std::string pad_jpeg(const std::string& jpeg, size_t target) {
  if (jpeg.size() + 4 > target) return {};
  size_t seg = target - jpeg.size();  // FF FE len(2) + data
  size_t len = seg - 2;
  std::string com = "\xFF\xFE";
  com += static_cast<char>((len >> 8) & 0xFF);
  com += static_cast<char>(len & 0xFF);
  com += std::string(len - 2, 'p');
  return jpeg.substr(0, 2) + com + jpeg.substr(2);
}

// A JPEG of exactly `target` bytes (the highest quality that fits, then padding).
inline std::string jpeg_of_size(int w, int h, int comps, size_t target, unsigned seed = 1) {
  auto px = noisy_pixels(w, h, comps, seed);
  for (int q = 100; q >= 5; q -= 1) {
    std::string j = jpeg_bytes(px, w, h, comps, q);
    if (j.size() + 4 <= target) return pad_jpeg(j, target);
  }
  return {};
}

inline std::string deflate(const std::string& data) {
  std::string out;
  Pl_String sink("out", nullptr, out);
  Pl_Flate flate("flate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  flate.finish();
  return out;
}

struct PdfImage {
  std::string data;  // the stream's bytes as stored
  int width = 0, height = 0;
  std::string filter = "/DCTDecode";
  std::string color_space = "/DeviceRGB";  // or "icc3" for an ICCBased sRGB profile
  std::string extra;                       // more dictionary entries, e.g. "/Decode [1 0 1 0 1 0]"
};

// One page per image, each image filling its page.
inline void write_pdf(const std::filesystem::path& path, const std::vector<PdfImage>& images) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper pages(pdf);
  for (size_t i = 0; i < images.size(); ++i) {
    const PdfImage& im = images[i];
    std::string cs = im.color_space;
    QPDFObjectHandle icc;
    if (cs == "icc3") {
      std::ifstream in("/usr/share/color/icc/ghostscript/srgb.icc", std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      icc = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, ss.str()));
      icc.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
      icc.getDict().replaceKey("/Alternate", QPDFObjectHandle::newName("/DeviceRGB"));
      cs = "null";
    }
    QPDFObjectHandle img = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, im.data));
    std::string dict = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(im.width) + " /Height " +
                       std::to_string(im.height) + " /ColorSpace " + cs + " /BitsPerComponent 8 /Filter " + im.filter +
                       " " + im.extra + " >>";
    QPDFObjectHandle d = QPDFObjectHandle::parse(dict);
    if (icc.isInitialized()) {
      QPDFObjectHandle arr = QPDFObjectHandle::newArray();
      arr.appendItem(QPDFObjectHandle::newName("/ICCBased"));
      arr.appendItem(icc);
      d.replaceKey("/ColorSpace", arr);
    }
    d.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(im.data.size())));
    img.replaceDict(d);
    std::string content = "q " + std::to_string(im.width) + " 0 0 " + std::to_string(im.height) + " 0 0 cm /Im0 Do Q\n";
    QPDFObjectHandle cstream = pdf.makeIndirectObject(QPDFObjectHandle::newStream(&pdf, content));
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + std::to_string(im.width) + " " +
                                std::to_string(im.height) + "] /Resources << /XObject << >> >> >>"));
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", img);
    page.replaceKey("/Contents", cstream);
    pages.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter w(pdf, path.c_str());
  w.setStaticID(true);
  w.setCompressStreams(false);
  w.setDecodeLevel(qpdf_dl_none);
  w.setObjectStreamMode(qpdf_o_disable);
  w.write();
}

// The images of a document, page by page: raw bytes and dictionary.
struct StoredImage {
  std::string raw;
  QPDFObjectHandle dict;
};
inline std::vector<StoredImage> page_images(QPDF& pdf) {
  std::vector<StoredImage> out;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    for (auto& [name, img] : page.getImages()) {
      auto b = img.getRawStreamData();
      out.push_back({std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize()), img.getDict()});
    }
  }
  return out;
}

inline int run_quiet(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string shell_quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return o + "'";
}

// qpdf's own structural check: 0 means no errors and no warnings.
inline int qpdf_check(const std::filesystem::path& pdf) {
  return run_quiet("qpdf --check " + shell_quote(pdf.string()));
}

struct Raster {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
};

// Page `page` (from 1) at `dpi` through pdftoppm, as RGB.
inline std::optional<Raster> render_page(const std::filesystem::path& pdf, const std::filesystem::path& dir, int page,
                                         int dpi = 36) {
  std::filesystem::path prefix = dir / ("render-" + pdf.stem().string());
  const std::string n = std::to_string(page);
  if (run_quiet("pdftoppm -singlefile -f " + n + " -l " + n + " -r " + std::to_string(dpi) + " " +
                shell_quote(pdf.string()) + " " + shell_quote(prefix.string())) != 0)
    return std::nullopt;
  std::ifstream in(prefix.string() + ".ppm", std::ios::binary);
  std::string magic;
  int maxv = 0;
  Raster r;
  in >> magic >> r.w >> r.h >> maxv;
  in.get();
  if (magic != "P6" || maxv != 255) return std::nullopt;
  r.rgb.resize(static_cast<size_t>(r.w) * r.h * 3);
  in.read(reinterpret_cast<char*>(r.rgb.data()), static_cast<std::streamsize>(r.rgb.size()));
  std::filesystem::remove(prefix.string() + ".ppm");
  return r;
}

inline std::optional<Raster> render_first_page(const std::filesystem::path& pdf, const std::filesystem::path& dir,
                                               int dpi = 36) {
  return render_page(pdf, dir, 1, dpi);
}

// Peak signal-to-noise ratio of two renders, in dB (99 when equal, 0 when the sizes differ).
inline double raster_psnr(const Raster& a, const Raster& b) {
  if (a.w != b.w || a.h != b.h || a.rgb.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    se += d * d;
  }
  const double mse = se / static_cast<double>(a.rgb.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Mean absolute difference per sample; a large number when the sizes differ.
inline double mean_difference(const Raster& a, const Raster& b) {
  if (a.w != b.w || a.h != b.h || a.rgb.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / static_cast<double>(a.rgb.size());
}

// A document with one large image at quality 100: it shrinks.
inline void shrinking_pdf(const std::filesystem::path& p) {
  auto px = noisy_pixels(160, 120, 3, 3);
  write_pdf(p, {{jpeg_bytes(px, 160, 120, 3, 100), 160, 120}});
}

// A document that our own rewrite produced: rewriting it again gains nothing.
inline void settled_pdf(const std::filesystem::path& p, const std::filesystem::path& scratch) {
  write_pdf(scratch, {{jpeg_of_size(48, 48, 3, 6000), 48, 48}});
  ASSERT_TRUE(recompress_pdf(scratch, p).ok());
  std::filesystem::remove(scratch);
}

}  // namespace qv::testing
