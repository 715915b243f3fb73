// The page transport: invokes from a window's page to the shell's own operations or the
// command table, their answers, and events from the program to the pages.
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <optional>

#include "bridge/bridge.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_scripts.h"
#include "platform/linux/shell.h"
#include "platform/linux/shell_parts.h"
#include "platform/linux/test_hooks.h"

namespace qv::gtk {

namespace {

// The replace handler turns invalid UTF-8 into U+FFFD where a plain dump would throw, so event
// text of any content can be put into a script. Indent -1 keeps the result on one line.
std::string safe_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The shell's own operations start with these; the rest go to the command table.
bool shell_command(const std::string& cmd) { return cmd.starts_with("__shell:") || test_hooks::is_hook_command(cmd); }

// Every rejection reaches the page in the one form the bridge gives it.
void reject(WebKitScriptMessageReply* reply, const Error& error) {
  webkit_script_message_reply_return_error_message(reply, error_wire_text(error).c_str());
}

// One invoke's reply: answered exactly once, on the main thread; an invoke
// whose answer never came is answered with an error when the last owner goes.
class Answer {
 public:
  // Both objects get a reference of their own here, because the answer may come long after the
  // signal handler has returned. The main-thread task that answers drops them again.
  Answer(WebKitScriptMessageReply* reply, JSCContext* ctx) : reply_(webkit_script_message_reply_ref(reply)), ctx_(ctx) {
    g_object_ref(ctx_);
  }
  // The last owner may go on any thread, so even this fallback is handed to the main loop. The
  // task captures the two raw pointers and not this object, which no longer exists when it runs.
  ~Answer() {
    if (!sent_.exchange(true)) {
      WebKitScriptMessageReply* reply = reply_;
      JSCContext* ctx = ctx_;
      run_on_main([reply, ctx] {
        reject(reply, make_error("internal error: the command gave no answer"));
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    }
  }
  void send(CommandOutcome outcome) {
    // The first caller wins, even when two threads answer at once. A later answer is dropped, and
    // the destructor then finds the flag set and leaves the references to the task queued here.
    if (sent_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    auto out = std::make_shared<CommandOutcome>(std::move(outcome));
    run_on_main([reply, ctx, out] {
      if (out->ok()) {
        // Success reaches the page as a JavaScript string holding the wire text, not as a
        // ready-made object.
        std::string text = out->wire_text();
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        reject(reply, out->failure());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> sent_{false};
};

// The shell's own operations a page may call (window, opener, test hooks).
// The opener answers from the runtime: launching a handler may wait on the disk or on D-Bus.
void shell_operation(WebWindow& w, const std::string& cmd, const json& args,
                     const std::function<void(CommandOutcome)>& reply) {
  QV_ASSERT_MAIN_THREAD();
  Shell& shell = *w.shell();
  // The label is that of the window the call arrived on, not one named in the message, so a page
  // is held to its own window's capabilities.
  const std::string& label = w.config().label;
  if (cmd == "__shell:window") {
    // A missing or non-string op becomes an empty string and still has to pass the capability
    // check. The permission is the op with a prefix: "minimize" needs "window:minimize".
    std::string op =
        args.is_object() && args.contains("op") && args["op"].is_string() ? args["op"].get<std::string>() : "";
    if (!shell.context().capability.allows(label, "window:" + op))
      return reply(make_error("window." + op + " not allowed"));
    GtkWindow* win = w.gtk_window();
    if (!win) return reply(make_error("window not found"));
    if (op == "minimize") {
      gtk_window_iconify(win);
    } else if (op == "toggle_maximize") {
      // A window configured as not maximizable or not resizable stays as it is, and the page still
      // gets the null answer.
      if (w.config().maximizable && w.config().resizable) {
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
      }
    } else if (op == "close") {
      // This only requests the close, as the window's close button would, so a close handler can
      // still keep the window open.
      gtk_window_close(win);
    } else if (op == "is_maximized") {
      return reply(json(bool(gtk_window_is_maximized(win))));
    } else if (op == "start_dragging") {
      // The page's call carries no GDK button event, so the drag starts from the pointer's current
      // root coordinates, with button 1 and no event time.
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return reply(make_error("no pointer"));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
    return reply(json(nullptr));
  }
  if (cmd == "__shell:open") {
    if (!shell.context().capability.allows(label, "opener:open")) return reply(make_error("opener.open not allowed"));
    std::string url =
        args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    // Only the four listed prefixes pass, compared with case: a file: address is refused, and so
    // is one that begins with "HTTPS:".
    if (!openable_url(url)) return reply(make_error("Not allowed to open " + url));
    // The task copies url and reply, since both references end when this function returns. The
    // copied reply also keeps the Answer alive until the launch has finished. A false return means
    // the task was not taken, so the answer is given here.
    if (!Runtime::global().spawn_blocking([url, reply] {
          auto st = launch_uri(url);
          reply(st ? CommandOutcome(json(nullptr)) : CommandOutcome(st.failure()));
        }))
      reply(make_error("The program is shutting down"));
    return;
  }
  if (test_hooks::run_command(shell, label, cmd, args, reply)) return;
  return reply(make_error(command_not_found_text(cmd)));
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  QV_ASSERT_MAIN_THREAD();
  // The pointer was allocated by install_page_transport and belongs to the signal connection.
  // Being weak, it does not keep a closed window alive, hence the lock on each call.
  auto* weak = static_cast<std::weak_ptr<WebWindow>*>(data);
  auto w = weak->lock();
  if (!w || !w->view()) {
    reject(reply, make_error("window not found"));
    return TRUE;
  }
  // Only our own page may call in; the relay already checks its top frame.
  if (!own_origin(*w->shell(), webkit_web_view_get_uri(w->view()))) {
    reject(reply, make_error("invoke refused for this origin"));
    return TRUE;
  }
  // The message must be a string of JSON such as {"cmd":"name","args":{}}. Any other value leaves
  // msg empty and meets the same rejection as malformed JSON.
  std::optional<json> msg;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    msg = parse_json(text ? text : "");
    g_free(text);
  }
  if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
    reject(reply, make_error("invalid invoke message"));
    return TRUE;
  }
  std::string cmd = (*msg)["cmd"].get<std::string>();
  test_hooks::note_invoke(*w->shell(), w->config().label, cmd);
  // Absent args become an empty object, but args that are present may be of any JSON type, so the
  // receivers check the type themselves.
  json args = msg->contains("args") ? (*msg)["args"] : json::object();
  // From here on each outcome goes through Answer, never straight to reply. The catch blocks keep
  // exceptions out of GLib's C frames, and if a command throws after it has answered, their send
  // does nothing.
  auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(value));
  try {
    if (shell_command(cmd)) {
      shell_operation(*w, cmd, args, [answer](CommandOutcome o) { answer->send(std::move(o)); });
      return TRUE;
    }
    AppHandle* app = w->shell();
    if (!dispatch_command(app, cmd, args, false, [answer](CommandOutcome o) { answer->send(std::move(o)); }))
      answer->send(make_error(command_not_found_text(cmd)));
  } catch (const std::exception& e) {
    answer->send(make_error(std::string("internal error: ") + e.what()));
  } catch (...) { answer->send(make_error("internal error")); }
  return TRUE;
}

}  // namespace

// The origin must be the whole address or be followed by "/", "?" or "#". A bare prefix test would
// let an origin ending in port 80 also admit port 8080.
bool own_origin(const Shell& shell, const char* uri) {
  if (!uri) return false;
  std::string u = uri;
  for (const auto& o : shell.allowed_origins())
    if (u == o || u.starts_with(o + "/") || u.starts_with(o + "?") || u.starts_with(o + "#")) return true;
  return false;
}

void install_page_transport(WebWindow& window, WebKitUserContentManager* ucm) {
  QV_ASSERT_MAIN_THREAD();
  Shell& shell = *window.shell();
  // The label and the video base are fixed into the script text here, so the media server has to
  // be started before the windows are made, as Shell::build does. Without a server the base is
  // empty.
  std::string shell_js = page_shell_script(window.config().label, shell.video_base());
  WebKitUserScript* shell_script =
      webkit_user_script_new(shell_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shell_script);
  webkit_user_script_unref(shell_script);
  test_hooks::add_page_scripts(shell, ucm);
  std::string bridge_js = page_bridge_script(shell.allowed_origins());
  // The bridge runs in its own script world, and the invoke handler is registered for that world
  // only. Scripts in the page's normal world share the document with it but do not see the handler
  // object.
  WebKitUserScript* bridge_script =
      webkit_user_script_new_for_world(bridge_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge_script);
  webkit_user_script_unref(bridge_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kInvokeHandler, kBridgeWorld);
  // The signal detail after "::" has to equal kInvokeHandler, or on_invoke is not called.
  // shared_from_this needs the window to be owned by a shared_ptr already. The closure's destroy
  // function frees the weak pointer when the connection goes.
  g_signal_connect_data(
      ucm, "script-message-with-reply-received::quorvane", G_CALLBACK(on_invoke),
      new std::weak_ptr<WebWindow>(window.shared_from_this()),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<WebWindow>*>(p); }, GConnectFlags(0));
}

void WebWindow::run_script(const std::string& script) {
  QV_ASSERT_MAIN_THREAD();
  if (!view_) return;
  // The script's length is passed explicitly, and without a callback neither its result nor an
  // error in it is reported back.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void WebWindow::send_shell_event(const std::string& kind, const json& value) {
  // The leading test makes the call do nothing in a page where the object is not defined. Both
  // arguments go in as JSON, so quotes inside them are escaped and cannot end the literal.
  run_script("window.__QUORVANE__&&window.__QUORVANE__.__window(" + safe_dump(json(kind)) + "," + safe_dump(value) +
             ");");
}

void Shell::emit(const std::string& event, const json& payload) {
  std::string script =
      "window.__QUORVANE__&&window.__QUORVANE__.__emit(" + safe_dump(json(event)) + "," + safe_dump(payload) + ");";
  // The script is complete before the task is queued, so payload need not outlive this call. The
  // shared pointer keeps the shell alive until the task has run.
  auto self = shared_from_this();
  run_on_main([self, script] {
    // The windows are copied under the lock and the scripts run after it is let go. The mutex is
    // not recursive, and window lookups such as window_for_view take it as well.
    std::vector<std::shared_ptr<WebWindow>> all;
    {
      std::lock_guard<std::mutex> l(self->mu_);
      for (const auto& [label, w] : self->windows_) all.push_back(w);
    }
    for (auto& w : all) w->run_script(script);
  });
}

}  // namespace qv::gtk
