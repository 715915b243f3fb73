// The tests' HEIC/AVIF writer (declared in heif_writer.h).
#include "unit/support/heif_writer.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "core/loaded_library.h"

namespace qv::testing {
namespace {

// The libheif functions the writer calls, as pointers found at run time. One macro list both
// declares the members and looks them up, so a function added to the list gets both. Each pointer
// takes its type from heif.h through decltype, so a call with wrong arguments still fails to
// compile.
struct HeifEncodeApi {
#define QV_TEST_HEIF_FUNCTIONS(X)                         \
  X(heif_init)                                            \
  X(heif_context_alloc)                                   \
  X(heif_context_free)                                    \
  X(heif_context_get_encoder_for_format)                  \
  X(heif_encoder_release)                                 \
  X(heif_encoder_set_lossy_quality)                       \
  X(heif_encoder_set_parameter_string)                    \
  X(heif_image_create)                                    \
  X(heif_image_release)                                   \
  X(heif_image_add_plane)                                 \
  X(heif_image_get_plane)                                 \
  X(heif_image_set_raw_color_profile)                     \
  X(heif_image_set_nclx_color_profile)                    \
  X(heif_nclx_color_profile_alloc)                        \
  X(heif_nclx_color_profile_free)                         \
  X(heif_nclx_color_profile_set_color_primaries)          \
  X(heif_nclx_color_profile_set_transfer_characteristics) \
  X(heif_nclx_color_profile_set_matrix_coefficients)      \
  X(heif_encoding_options_alloc)                          \
  X(heif_encoding_options_free)                           \
  X(heif_context_encode_image)                            \
  X(heif_context_write_to_file)
#define QV_TEST_HEIF_MEMBER(name) decltype(&::name) name = nullptr;
  QV_TEST_HEIF_FUNCTIONS(QV_TEST_HEIF_MEMBER)
#undef QV_TEST_HEIF_MEMBER
};

// Loads the library on the first call and keeps the outcome for the whole process. A failure is
// kept too: once this has returned null, it returns null again without another attempt.
const HeifEncodeApi* api() {
  static const HeifEncodeApi* const a = []() -> const HeifEncodeApi* {
    // The library's major number comes from the header compiled against, whose numeric version
    // keeps it in the top byte: 0x01110000 >> 24 is 1, which gives "libheif.so.1".
    void* lib = open_library(("libheif.so." + std::to_string(LIBHEIF_NUMERIC_VERSION >> 24)).c_str());
    if (!lib) return nullptr;
    static HeifEncodeApi f;
    bool found = true;
// The lookup stands left of &&, so it runs for every name, and found stays false once one is
// missing.
#define QV_TEST_HEIF_RESOLVE(name) found = find_function(lib, #name, f.name) && found;
    QV_TEST_HEIF_FUNCTIONS(QV_TEST_HEIF_RESOLVE)
#undef QV_TEST_HEIF_RESOLVE
    if (!found) return nullptr;
    // Reached only when every pointer is set, and run before any other libheif call the writer
    // makes.
    f.heif_init(nullptr);
    return &f;
  }();
  return a;
}

// Never returns an empty text, because write_heif's callers read an empty text as success.
std::string text(const heif_error& e) { return e.message && *e.message ? e.message : "libheif error"; }

}  // namespace

std::string write_heif(const std::filesystem::path& path, const DecodedImage& stored, const HeifSpec& spec) {
  const HeifEncodeApi* h = api();
  if (!h) return "libheif cannot be opened";
  const bool alpha = stored.color == ColorType::RGBA8;
  if (!alpha && stored.color != ColorType::RGB8) return "RGB8 or RGBA8 pixels only";
  // The context, encoder and image are held with libheif's own release functions, so each early
  // return below frees what exists by then. They go in reverse order, the context last.
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(h->heif_context_alloc(), h->heif_context_free);
  heif_encoder* enc = nullptr;
  heif_error e =
      h->heif_context_get_encoder_for_format(ctx.get(), spec.avif ? heif_compression_AV1 : heif_compression_HEVC, &enc);
  if (e.code != heif_error_Ok) return "no encoder: " + text(e);
  // Wrapped only after the error check, when enc is known to hold an encoder.
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(enc, h->heif_encoder_release);
  h->heif_encoder_set_lossy_quality(enc, spec.quality);
  h->heif_encoder_set_parameter_string(enc, "chroma", "444");  // not every encoder knows it

  heif_image* raw = nullptr;
  e = h->heif_image_create(static_cast<int>(stored.width), static_cast<int>(stored.height), heif_colorspace_RGB,
                           alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw);
  if (e.code != heif_error_Ok) return text(e);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> img(raw, h->heif_image_release);
  e = h->heif_image_add_plane(raw, heif_channel_interleaved, static_cast<int>(stored.width),
                              static_cast<int>(stored.height), 8);
  if (e.code != heif_error_Ok) return text(e);
  int stride = 0;
  std::uint8_t* plane = h->heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  const std::size_t row = std::size_t{stored.width} * (alpha ? 4 : 3);
  // Copied row by row because libheif may pad its rows while stored.data has none: 5 RGB pixels
  // take 15 bytes, but the stride may be 16 or more.
  for (std::uint32_t y = 0; y < stored.height; ++y)
    std::memcpy(plane + std::size_t(y) * stride, &stored.data[y * row], row);
  if (!spec.icc.empty()) {
    e = h->heif_image_set_raw_color_profile(raw, "prof", spec.icc.data(), spec.icc.size());
    if (e.code != heif_error_Ok) return text(e);
  }
  // Declared outside the if because the encoding options point to it as well. It must live until
  // the image is encoded, and stays null when the spec has no nclx.
  heif_color_profile_nclx* nclx = nullptr;
  if (spec.nclx) {
    nclx = h->heif_nclx_color_profile_alloc();
    h->heif_nclx_color_profile_set_color_primaries(nclx, static_cast<std::uint16_t>(spec.nclx->primaries));
    h->heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<std::uint16_t>(spec.nclx->transfer));
    h->heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
    nclx->full_range_flag = 1;
    h->heif_image_set_nclx_color_profile(raw, nclx);
  }
  heif_encoding_options* opts = h->heif_encoding_options_alloc();
  // The cast works because heif_orientation uses the EXIF numbers, so 6 means a quarter turn
  // clockwise in both. The pixels themselves are coded as given.
  opts->image_orientation = static_cast<heif_orientation>(spec.orientation);
  opts->output_nclx_profile = nclx;
  // With both an ICC profile and an nclx set, the file does not get a colour box for each.
  opts->save_two_colr_boxes_when_ICC_and_nclx_available = 0;
  // Else an HEVC file keeps its nclx in the coded stream only, where libheif does not report it.
  opts->macOS_compatibility_workaround_no_nclx_profile = 0;
  // The result is checked only after the options and the nclx are freed, so a failed encode
  // releases them too.
  e = h->heif_context_encode_image(ctx.get(), raw, enc, opts, nullptr);
  h->heif_encoding_options_free(opts);
  if (nclx) h->heif_nclx_color_profile_free(nclx);
  if (e.code != heif_error_Ok) return text(e);
  // Encoding only adds the image to the context in memory; the file is made here.
  e = h->heif_context_write_to_file(ctx.get(), path.c_str());
  if (e.code != heif_error_Ok) return text(e);
  return {};
}

}  // namespace qv::testing
