/*
 * Answers the web view's requests for the program's two URI schemes, one from embedded assets in
 * memory and one from media files on disk. `register_schemes` fills one process-wide state, which
 * the handlers consult to turn away requests from views that aren't the program's. Asset requests
 * are answered at once, while media and thumbnail requests do their file work on a worker and come
 * back to the main thread to answer. The request is referenced across that trip and released after
 * the answer. File bodies go out through a small GIO stream that owns its descriptor and stops at
 * the end of the range.
 */
#include "platform/linux/schemes.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <memory>

#include "core/runtime.h"
#include "core/text.h"
#include "media_server/media_scheme.h"
#include "media_server/media_thumbnail.h"
#include "platform/linux/main_thread.h"

// A read-only stream over `length` bytes of a file from `offset`, so a range
// answer never reads more than its bytes. Reads run on GIO's worker threads.
typedef struct {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  GInputStream parent;
  int fd;
  guint64 offset;
  // Bytes still to deliver; it falls as `offset` rises, and zero means end of stream.
  guint64 remaining;
} QvRangeStream;
typedef struct {
  GInputStreamClass parent_class;
} QvRangeStreamClass;

G_DEFINE_TYPE(QvRangeStream, qv_range_stream, G_TYPE_INPUT_STREAM)

static gssize qv_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                   GError** error) {
  auto* self = reinterpret_cast<QvRangeStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (self->remaining == 0) return 0;
  // With 100 bytes left and a buffer of 8192, only 100 are asked for, so the body can't run past
  // its range.
  gsize want = count < self->remaining ? count : gsize(self->remaining);
  for (;;) {
    ssize_t n = ::pread(self->fd, buffer, want, off_t(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept at once, since the calls that build the error may change errno.
      int e = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s", g_strerror(e));
      return -1;
    }
    // From offset 1000 with 500 remaining, a read of 200 leaves offset 1200 and 300 remaining;
    // short reads are fine because the next call goes on from there.
    self->offset += guint64(n);
    self->remaining = n == 0 ? 0 : self->remaining - guint64(n);  // a shrunk file ends the body early
    return n;
  }
}

// GIO also closes a stream when its last reference goes, so a body that was never read to the end
// still gives its descriptor back.
static gboolean qv_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QvRangeStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void qv_range_stream_class_init(QvRangeStreamClass* klass) {
  auto* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = qv_range_stream_read;
  in->close_fn = qv_range_stream_close;
}

// GObject zeroes new instances, and 0 is a valid descriptor, so "none" has to be set as -1.
static void qv_range_stream_init(QvRangeStream* self) { self->fd = -1; }

// Takes over `fd`: the stream closes it, and the caller must not.
static GInputStream* qv_range_stream_new(int fd, guint64 offset, guint64 length) {
  auto* self = static_cast<QvRangeStream*>(g_object_new(qv_range_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

namespace qv::gtk {

namespace {

struct SchemeState {
  const EmbeddedAssetSet* assets = nullptr;
  std::function<bool(WebKitWebView*)> is_ours;
};

// There is one state for the process, so registering again replaces the assets and the window test
// for contexts registered earlier too.
SchemeState& state() {
  static SchemeState s;
  return s;
}

// Ends the request with this answer. The response holds its own reference to `body`, so callers
// still release theirs afterwards.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status, const char* content_type,
            const HeaderList& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_not_found(WebKitURISchemeRequest* request) {
  GInputStream* empty = g_memory_input_stream_new();
  finish(request, empty, 0, 404, nullptr, {});
  g_object_unref(empty);
}

// Refuses when the request has no view or when no window test has been set.
bool from_our_view(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  return view && state().is_ours && state().is_ours(view);
}

// The page's own origin: the embedded asset set, decompressed per request.
void serve_app(WebKitURISchemeRequest* request, gpointer) {
  if (!from_our_view(request)) return finish_not_found(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string p = percent_decode(raw_path ? raw_path : "", PercentRule::Strict).value_or("");
  const EmbeddedFile* file = state().assets ? find_asset(*state().assets, p) : nullptr;
  std::optional<std::string> bytes = file ? decompress_asset(*file) : std::nullopt;
  // A missing asset set, an unknown path and a failed decompression all end in the same 404.
  if (!bytes) return finish_not_found(request);
  std::string mime = asset_mime_type(file->path);
  // The bytes move to a heap string that the GBytes frees with its last reference, because WebKit
  // may read the body after this function has returned.
  auto* copy = new std::string(std::move(*bytes));
  GBytes* gb = g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, copy);
  GInputStream* body = g_memory_input_stream_new_from_bytes(gb);
  finish(request, body, gint64(g_bytes_get_size(gb)), 200, mime.c_str(),
         {{"Content-Type", mime}, {"Cache-Control", "no-cache"}});
  g_object_unref(body);
  g_bytes_unref(gb);
}

void finish_file(WebKitURISchemeRequest* request, MediaAnswer& answer) {
  if (answer.fd < 0) return finish_not_found(request);
  GInputStream* body = qv_range_stream_new(answer.fd, answer.head.offset, answer.head.length);
  // Clearing the field keeps the descriptor with one owner.
  answer.fd = -1;  // the stream owns it now
  std::string mime = media_mime_type(answer.resolved);
  finish(request, body, gint64(answer.head.length), answer.head.status, mime.c_str(), answer.head.headers);
  g_object_unref(body);
}

// A tile's picture: made (or found) on a worker, answered from memory.
void serve_thumbnail(WebKitURISchemeRequest* request, ThumbnailAsk ask) {
  // Keeps the request alive until the main-thread task has answered it; that task drops the
  // reference on each of its paths.
  g_object_ref(request);
  Runtime::global().spawn_blocking([request, ask = std::move(ask)] {
    // Held by shared pointer because `run_on_main` takes a std::function, whose closure must be
    // copyable, and `finish_file` changes the answer.
    auto answer = std::make_shared<ThumbnailAnswer>(open_thumbnail_answer(ask));
    run_on_main([request, answer] {
      // Here the answer is a file rather than a made picture, so it streams as ordinary media
      // does.
      if (answer->whole) {
        finish_file(request, *answer->whole);
      } else if (answer->status != 200) {
        finish_not_found(request);
      } else {
        auto* copy = new std::string(std::move(answer->picture.bytes));
        GBytes* gb = g_bytes_new_with_free_func(
            copy->data(), copy->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, copy);
        GInputStream* body = g_memory_input_stream_new_from_bytes(gb);
        const std::string& mime = answer->picture.mime;
        finish(request, body, gint64(g_bytes_get_size(gb)), 200, mime.c_str(),
               {{"Content-Type", mime},
                {"Content-Length", std::to_string(g_bytes_get_size(gb))},
                {"Access-Control-Allow-Origin", "*"}});
        g_object_unref(body);
        g_bytes_unref(gb);
      }
      g_object_unref(request);
    });
  });
}

// Local media: the file is opened and checked on a worker; the body streams.
void serve_media(WebKitURISchemeRequest* request, gpointer) {
  if (!from_our_view(request)) return finish_not_found(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Thumbnail requests share this scheme and are split off first; a Range header isn't read for
  // them.
  if (auto ask = parse_thumbnail_ask(uri)) return serve_thumbnail(request, std::move(*ask));
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  }
  g_object_ref(request);
  // URI and range travel as the closure's own strings, so the worker reads nothing from the WebKit
  // request.
  Runtime::global().spawn_blocking([request, uri = std::move(uri), range = std::move(range)] {
    auto answer = std::make_shared<MediaAnswer>(
        open_media_answer(uri, range ? std::optional<std::string_view>(*range) : std::nullopt));
    run_on_main([request, answer] {
      finish_file(request, *answer);
      g_object_unref(request);
    });
  });
}

}  // namespace

void register_schemes(WebKitWebContext* context, const EmbeddedAssetSet* assets,
                      std::function<bool(WebKitWebView*)> is_ours) {
  // Only the pointer is stored, so the asset set must outlive the requests served from it.
  state().assets = assets;
  state().is_ours = std::move(is_ours);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {kAppScheme, kMediaScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    // Lets pages of one origin make CORS requests to the other scheme, as when the app's page
    // fetches media.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, kMediaScheme, serve_media, nullptr, nullptr);
}

}  // namespace qv::gtk
