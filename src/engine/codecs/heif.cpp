// HEIC/HEIF and AVIF decoding through libheif (the primary image, with its rotation and mirroring applied).
// libheif is opened on the first HEIF file: it brings the HEVC and AV1 codecs, whose loading and
// set-up would otherwise come before every start of the program, most of which never read one.
#include <libheif/heif.h>

#include <memory>

#include "core/loaded_library.h"
#include "engine/codecs/heif_brands.h"
#include "engine/codecs/image_codec.h"
#include "engine/codecs/internal.h"

namespace qv::codec {
namespace {

// Function pointers into libheif, filled in at run time by heif_api(). One macro list makes both
// the members and their lookups, so the two cannot drift apart.
struct HeifApi {
// A name added here gains a member and a lookup together. It also becomes a requirement:
// heif_api() returns null if even one listed function is absent from the library, and then no HEIF
// or AVIF file can be read through it.
#define QV_HEIF_FUNCTIONS(X)                      \
  X(heif_init)                                    \
  X(heif_context_alloc)                           \
  X(heif_context_free)                            \
  X(heif_context_read_from_memory_without_copy)   \
  X(heif_context_get_primary_image_handle)        \
  X(heif_image_handle_release)                    \
  X(heif_image_handle_get_width)                  \
  X(heif_image_handle_get_height)                 \
  X(heif_image_handle_has_alpha_channel)          \
  X(heif_decoding_options_alloc)                  \
  X(heif_decoding_options_free)                   \
  X(heif_decode_image)                            \
  X(heif_image_release)                           \
  X(heif_image_get_width)                         \
  X(heif_image_get_height)                        \
  X(heif_image_get_plane_readonly)                \
  X(heif_image_handle_get_raw_color_profile_size) \
  X(heif_image_handle_get_raw_color_profile)      \
  X(heif_image_handle_get_nclx_color_profile)     \
  X(heif_nclx_color_profile_free)
// The pointer's type is taken from libheif's own declaration, so calls are checked against the
// header. decltype does not evaluate the name, so nothing here has to be linked. The leading ::
// picks the global function over the member of the same name.
#define QV_HEIF_MEMBER(name) decltype(&::name) name = nullptr;
  QV_HEIF_FUNCTIONS(QV_HEIF_MEMBER)
#undef QV_HEIF_MEMBER
};

// The library of the header's major version, initialised once; null when it cannot be opened.
const HeifApi* heif_api() {
  // The initialiser of a local static runs once, even when several threads arrive together. A
  // failure is kept as well: after one null, later calls return null without trying to open the
  // library again.
  static const HeifApi* const api = []() -> const HeifApi* {
    // The major version sits in the top byte of the number, so a header of major version 1 gives
    // "libheif.so.1". The signatures come from that same header, hence the need for a matching
    // major.
    const std::string soname = "libheif.so." + std::to_string(LIBHEIF_NUMERIC_VERSION >> 24);
    void* lib = open_library(soname.c_str());
    if (!lib) return nullptr;
    static HeifApi a;
    bool found = true;
// The lookup stands to the left of &&, so a miss does not stop the remaining names from being
// looked up, and one miss keeps found false to the end.
#define QV_HEIF_RESOLVE(name) found = find_function(lib, #name, a.name) && found;
    QV_HEIF_FUNCTIONS(QV_HEIF_RESOLVE)
#undef QV_HEIF_RESOLVE
    if (!found) return nullptr;
    // Runs before the table is handed out, so no caller can reach another libheif function ahead
    // of the initialisation.
    a.heif_init(nullptr);
    return &a;
  }();
  return api;
}
#undef QV_HEIF_FUNCTIONS

// Owns the libheif objects of one read, so that each early return releases whatever had been made
// by then. With a null api the other pointers stay null, and the destructor never goes through it.
struct Context {
  const HeifApi* api = heif_api();
  heif_context* ctx = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~Context() {
    // Released in the reverse order of their making: the image came from the handle, and the
    // handle from the context.
    if (image) api->heif_image_release(image);
    if (handle) api->heif_image_handle_release(handle);
    if (ctx) api->heif_context_free(ctx);
  }
};

// A null or empty message from libheif becomes "HEIF: decoding failed", so the user never sees a
// bare prefix.
std::string heif_text(const heif_error& e) {
  return std::string("HEIF: ") + (e.message && *e.message ? e.message : "decoding failed");
}

// Fills c up to the primary image's handle. On failure it leaves c partly filled and frees nothing
// itself, since the caller's Context does that. The handle may be used only after a successful
// return.
Status open_primary(Context& c, std::string_view bytes) {
  if (!c.api) return make_error("HEIF: the HEIF library (libheif) cannot be loaded");
  c.ctx = c.api->heif_context_alloc();
  if (!c.ctx) return make_error("HEIF: out of memory");
  // libheif keeps pointing into bytes instead of copying them, so the buffer must outlive c. Both
  // callers meet this by holding c as a local of the call that was given bytes.
  heif_error e = c.api->heif_context_read_from_memory_without_copy(c.ctx, bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return make_error(heif_text(e));
  e = c.api->heif_context_get_primary_image_handle(c.ctx, &c.handle);
  if (e.code != heif_error_Ok) return make_error(heif_text(e));
  return {};
}

// ISO base media file: "ftyp" box with a HEIF or AVIF brand.
ImageFormat isobmff_format(std::string_view b) {
  // Sixteen bytes cover the box's size, its type, the major brand and the minor version, which is
  // what every ftyp box starts with.
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return ImageFormat::Unknown;
  std::size_t box = static_cast<std::uint8_t>(b[0]) << 24 | static_cast<std::uint8_t>(b[1]) << 16 |
                    static_cast<std::uint8_t>(b[2]) << 8 | static_cast<std::uint8_t>(b[3]);
  // A size that is too small or runs past the bytes at hand is replaced by a scan of at most 64
  // bytes, enough for twelve compatible brands at offsets 16 to 60.
  if (box < 16 || box > b.size()) box = b.size() < 64 ? b.size() : 64;
  auto is_avif = [](std::string_view brand) { return brand == "avif" || brand == "avis"; };
  std::string_view major = b.substr(8, 4);
  if (is_avif(major)) return ImageFormat::AVIF;
  // An HEVC brand names the codec; a generic one only the structure.
  auto is_hevc = [](std::string_view brand) { return is_heif_brand(brand) && !is_generic_heif_brand(brand); };
  // Three facts decide the format once all brands are read. Major "mif1" listing both "avif" and
  // "heic" gives AVIF, as the major brand is generic. Major "heic" listing "avif" stays HEIF,
  // because an HEVC brand was seen and the major is not generic.
  bool heif = is_heif_brand(major), hevc = is_hevc(major), avif = false;
  // Starts at 16 because bytes 12 to 15 are the minor version, not a brand. A box of 28 bytes
  // holds three compatible brands, at 16, 20 and 24.
  for (std::size_t off = 16; off + 4 <= box; off += 4) {
    std::string_view brand = b.substr(off, 4);
    if (is_avif(brand)) avif = true;
    else if (is_heif_brand(brand)) {
      heif = true;
      hevc = hevc || is_hevc(brand);
    }
  }
  // A generic major brand leaves the codec to the compatible brands.
  if (avif && (is_generic_heif_brand(major) || !hevc)) return ImageFormat::AVIF;
  if (heif) return ImageFormat::HEIF;
  return ImageFormat::Unknown;
}

// The colours an nclx box describes by the H.273 codes of its primaries and transfer; unknown
// codes count as sRGB's.
std::optional<ColourDescription> nclx_colours(const Context& c) {
  // libheif allocates this profile and the caller must free it. The only return before the release
  // below is the one where there is no profile.
  heif_color_profile_nclx* nclx = nullptr;
  if (c.api->heif_image_handle_get_nclx_color_profile(c.handle, &nclx).code != heif_error_Ok || !nclx)
    return std::nullopt;
  ColourDescription d;
  switch (nclx->transfer_characteristics) {
    // These four codes share one transfer curve, so they need a single Transfer value.
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit: d.transfer = Transfer::Bt709; break;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M:
      d.transfer = Transfer::Gamma;
      d.gamma = 2.2;
      break;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G:
      d.transfer = Transfer::Gamma;
      d.gamma = 2.8;
      break;
    case heif_transfer_characteristic_linear:
      d.transfer = Transfer::Gamma;
      d.gamma = 1;
      break;
    case heif_transfer_characteristic_ITU_R_BT_2100_0_PQ: d.transfer = Transfer::Pq; break;
    case heif_transfer_characteristic_ITU_R_BT_2100_0_HLG: d.transfer = Transfer::Hlg; break;
    default: break;
  }
  // The code only decides whether the coordinates are taken over. Their values come from the
  // fields libheif fills in for that code, so no table of primaries is needed here.
  switch (nclx->color_primaries) {
    case heif_color_primaries_ITU_R_BT_470_6_System_M:
    case heif_color_primaries_ITU_R_BT_470_6_System_B_G:
    case heif_color_primaries_ITU_R_BT_601_6:
    case heif_color_primaries_SMPTE_240M:
    case heif_color_primaries_generic_film:
    case heif_color_primaries_ITU_R_BT_2020_2_and_2100_0:
    case heif_color_primaries_SMPTE_ST_428_1:
    case heif_color_primaries_SMPTE_RP_431_2:
    case heif_color_primaries_SMPTE_EG_432_1:
    case heif_color_primaries_EBU_Tech_3213_E:
      d.primaries = Chromaticities{nclx->color_primary_red_x,   nclx->color_primary_red_y,  nclx->color_primary_green_x,
                                   nclx->color_primary_green_y, nclx->color_primary_blue_x, nclx->color_primary_blue_y,
                                   nclx->color_primary_white_x, nclx->color_primary_white_y};
      break;
    default: break;  // BT.709 (sRGB's), unspecified or unknown
  }
  // Has to follow the last read of nclx; a return added to the switches above would skip it.
  c.api->heif_nclx_color_profile_free(nclx);
  return d;
}

// Whatever is not recognised as AVIF is labelled HEIF, an unknown guess included. header_heif()
// calls this after libheif has opened the file, so Unknown would be of no use there.
ImageFormat format_of(std::string_view bytes) {
  const ImageFormat f = guess_format(bytes);
  return f == ImageFormat::AVIF ? ImageFormat::AVIF : ImageFormat::HEIF;
}

// Calls f(type, body) for each box of one level, while f answers true; stops at a box that
// does not fit.
template <class F>
void each_box(std::string_view b, F&& f) {
  ByteReader r(b);
  std::size_t off = 0;
  while (r.has(off, 8)) {
    // The size counts the header as well as the body.
    std::uint64_t size = r.be32(off);
    std::size_t head = 8;
    // A size of 1 means that the real length follows the type as 64 bits, making the header 16
    // bytes long.
    if (size == 1) {
      if (!r.has(off, 16)) return;
      size = std::uint64_t{r.be32(off + 8)} << 32 | r.be32(off + 12);
      head = 16;
    } else if (size == 0) {
      // A size of 0 means that the box runs to the end of its enclosing data.
      size = b.size() - off;
    }
    // A size below the header's would make the body length wrap round, and a zero step would loop
    // forever. Comparing with the bytes left, rather than adding size to off, keeps a huge 64-bit
    // size from overflowing.
    if (size < head || size > b.size() - off) return;
    if (!f(b.substr(off + 4, 4), b.substr(off + head, static_cast<std::size_t>(size) - head))) return;
    off += static_cast<std::size_t>(size);
  }
}

// An item property that changes what the stored pixels show.
bool property_shows_more(std::string_view type, std::string_view p) {
  ByteReader r(p);
  // The low two bits count quarter turns, so 0 leaves the picture as stored.
  if (type == "irot") return (r.u8(0) & 3) != 0;
  // Mirroring and cropping count by their presence alone; their contents are not examined.
  if (type == "imir" || type == "clap") return true;
  if (type == "auxC") {  // a full box, then the auxiliary image's kind
    // The kind ends at a NUL after the four bytes of version and flags. Without a NUL, find()
    // gives npos, and the length is still large enough to take the rest of the body.
    const std::string_view kind = p.size() > 4 ? p.substr(4, p.find('\0', 4) - 4) : std::string_view{};
    // Both names stand for an alpha plane. Other auxiliary images, such as depth maps, do not
    // count.
    return kind == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha" || kind == "urn:mpeg:hevc:2015:auxid:1";
  }
  if (type == "colr") {
    const std::string_view kind = p.substr(0, 4);
    // An embedded ICC profile counts whatever it describes, as it is not parsed here.
    if (kind == "prof" || kind == "rICC") return true;
    if (kind != "nclx" || !r.has(4, 4)) return false;
    const unsigned primaries = r.be16(4), transfer = r.be16(6);
    // Only sRGB's own codes (primaries 1, transfer 13) or unspecified ones (2) count as plain. So
    // 1 with 13 answers false, while 12 with 13 answers true for its wider primaries.
    return !((primaries == 1 || primaries == 2) && (transfer == 2 || transfer == 13));
  }
  return false;
}

// Follows meta, iprp and ipco down to the item properties. It does not check which item a property
// belongs to, so a rotation used only by a thumbnail also answers true. A file lacking one of
// these boxes answers false.
bool shows_more_than_stored(std::string_view bytes) {
  bool more = false;
  // Makes a visitor for each_box() that skips other types, hands the first matching body to then
  // and stops. It holds then by reference, so the callable must outlive the walk, as the named
  // lambdas below do.
  auto inside = [](std::string_view want, auto&& then) {
    return [want, &then](std::string_view type, std::string_view body) {
      if (type != want) return true;
      then(body);
      return false;
    };
  };
  auto in_ipco = [&](std::string_view ipco) {
    each_box(ipco, [&](std::string_view type, std::string_view p) {
      // Each property overwrites the answer, so the walk has to stop at the first true one or a
      // later property would clear it.
      more = property_shows_more(type, p);
      return !more;
    });
  };
  auto in_iprp = [&](std::string_view iprp) { each_box(iprp, inside("ipco", in_ipco)); };
  // meta is a full box: its children follow the version and flags.
  auto in_meta = [&](std::string_view meta) {
    if (meta.size() > 4) each_box(meta.substr(4), inside("iprp", in_iprp));
  };
  each_box(bytes, inside("meta", in_meta));
  return more;
}

}  // namespace

// Serves both HEIF and AVIF. It parses the container for the primary image's size but decodes no
// pixels.
Result<ImageHeader> header_heif(std::string_view bytes) {
  Context c;
  if (auto st = open_primary(c, bytes); !st) return st.failure();
  ImageHeader h;
  h.format = format_of(bytes);
  // libheif reports the size with the file's rotation already applied.
  const int w = c.api->heif_image_handle_get_width(c.handle), hh = c.api->heif_image_handle_get_height(c.handle);
  // libheif returns signed sizes, so they are tested before the casts, which would turn a negative
  // one into a huge width.
  if (w <= 0 || hh <= 0) return make_error("The HEIF image has zero width or height");
  h.width = static_cast<std::uint32_t>(w);
  h.height = static_cast<std::uint32_t>(hh);
  return h;
}

// Decodes the primary image to 8-bit RGB or RGBA, copies it into a tightly packed buffer and
// converts its colours to sRGB where the file describes them.
Result<DecodedImage> decode_heif(std::string_view bytes) {
  Context c;
  if (auto st = open_primary(c, bytes); !st) return st.failure();
  const int w = c.api->heif_image_handle_get_width(c.handle), h = c.api->heif_image_handle_get_height(c.handle);
  const bool alpha = c.api->heif_image_handle_has_alpha_channel(c.handle);
  const ColorType color = alpha ? ColorType::RGBA8 : ColorType::RGB8;
  if (w <= 0 || h <= 0) return make_error("The HEIF image has zero width or height");
  // Refuse before libheif allocates planes for it (the coded planes are of the same order).
  if (auto st = check_budget(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), pixel_bytes(color) * 2);
      !st) {
    return st.failure();
  }
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> opts(c.api->heif_decoding_options_alloc(),
                                                                                c.api->heif_decoding_options_free);
  heif_error e =
      c.api->heif_decode_image(c.handle, &c.image, heif_colorspace_RGB,
                               alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, opts.get());
  if (e.code != heif_error_Ok) return make_error(heif_text(e));
  // The copy follows the size of the image actually decoded, not the one the handle announced.
  const int iw = c.api->heif_image_get_width(c.image, heif_channel_interleaved);
  const int ih = c.api->heif_image_get_height(c.image, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = c.api->heif_image_get_plane_readonly(c.image, heif_channel_interleaved, &stride);
  if (!plane || iw <= 0 || ih <= 0 || stride <= 0) return make_error("HEIF: the decoded image has no pixels");
  auto img = make_image(static_cast<std::uint32_t>(iw), static_cast<std::uint32_t>(ih), color);
  if (!img) return img;
  const std::size_t row = std::size_t(iw) * channels_of(color);
  // A stride shorter than a row would make the copy below read past the plane's last row.
  if (static_cast<std::size_t>(stride) < row) return make_error("HEIF: unexpected plane layout");
  // Rows are copied one by one because libheif may pad them. Five RGB pixels take 15 bytes; with a
  // stride of 16, row 2 is read from offset 32 and written to offset 30.
  for (int y = 0; y < ih; ++y) std::memcpy(&img->data[std::size_t(y) * row], plane + std::size_t(y) * stride, row);
  // An ICC profile where there is one, else an nclx box.
  if (const std::size_t n = c.api->heif_image_handle_get_raw_color_profile_size(c.handle); n > 0 && n < (64u << 20)) {
    std::string icc(n, '\0');
    if (c.api->heif_image_handle_get_raw_color_profile(c.handle, icc.data()).code == heif_error_Ok)
      convert_to_srgb(*img, icc);
  } else if (auto nclx = nclx_colours(c)) {
    // With neither kind of description the pixels stay as libheif gave them.
    convert_to_srgb(*img, *nclx);
  }
  return img;
}

// Both are read through libheif (FFmpeg first, in the pipeline); no encoder writes either, and no
// output extension asks for them.
extern constinit const ImageCodec kHeifCodec{
    .format = ImageFormat::HEIF,
    .name = "heif",
    .matches = [](std::string_view b) { return isobmff_format(b) == ImageFormat::HEIF; },
    .read_header = header_heif,
    .decode = [](std::string_view b, StreamEnd) { return decode_heif(b); },
    .encode = [](const DecodedImage&, int, const EncodeOptions&) -> Result<std::string> {
      return make_error("The image format `Heif` is not supported");
    },
    .decode_cost = {90, 0},  // FFmpeg, a process of its own
};

// Differs from the HEIF descriptor in its matching, not its reading. Both compare the one answer
// of isobmff_format() with their own format, so no file can match the two.
extern constinit const ImageCodec kAvifCodec{
    .format = ImageFormat::AVIF,
    .name = "avif",
    .matches = [](std::string_view b) { return isobmff_format(b) == ImageFormat::AVIF; },
    .read_header = header_heif,
    .decode = [](std::string_view b, StreamEnd) { return decode_heif(b); },
    .encode = [](const DecodedImage&, int, const EncodeOptions&) -> Result<std::string> {
      return make_error("The image format `Avif` is not supported");
    },
    .decode_cost = {90, 0},
};

}  // namespace qv::codec

namespace qv {

bool heif_shows_more_than_stored(std::string_view bytes) { return codec::shows_more_than_stored(bytes); }

}  // namespace qv
