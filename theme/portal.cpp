#include "theme/portal.h"

#include <gio/gio.h>
#include <sys/stat.h>

namespace {

const char kPortalName[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kSettingsInterface[] = "org.freedesktop.portal.Settings";
const char kNamespace[] = "org.freedesktop.appearance";
const char kKey[] = "color-scheme";

// Pushes a main context as the thread's default for the life of the scope:
// GDBus delivers an asynchronous result to the context that was the
// thread's default when the operation began.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace

std::string session_bus_address(const char* env_address, const char* runtime_dir) {
  if (env_address && *env_address) {
    std::string address = env_address;
    return address.compare(0, 11, "autolaunch:") == 0 ? "" : address;
  }
  if (!runtime_dir || !*runtime_dir) return "";
  std::string socket_path = std::string(runtime_dir) + "/bus";
  struct stat st;
  if (stat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  gchar* escaped = g_dbus_address_escape_value(socket_path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

ColorScheme color_scheme_from_reply(GVariant* reply) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return ColorScheme::kNoPreference;
  GVariant* value = g_variant_get_child_value(reply, 0);
  // Read wraps the value in one variant more than ReadOne does.
  for (int unwrap = 0; unwrap < 2 && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT); ++unwrap) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  ColorScheme scheme = ColorScheme::kNoPreference;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 n = g_variant_get_uint32(value);
    if (n == 1) scheme = ColorScheme::kPreferDark;
    if (n == 2) scheme = ColorScheme::kPreferLight;
  }
  g_variant_unref(value);
  return scheme;
}

SettingsPortal::SettingsPortal(std::string bus_address)
    : address_(std::move(bus_address)),
      context_(g_main_context_new()),
      cancellable_(g_cancellable_new()) {}

SettingsPortal::~SettingsPortal() {
  // Callbacks run only inside g_main_context_iteration() on our context,
  // which nobody calls after this, so none can reach a destroyed object.
  // Cancelling lets GDBus drop its side of what is still under way.
  g_cancellable_cancel(cancellable_);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (connection_) g_object_unref(connection_);
  g_object_unref(cancellable_);
  g_main_context_unref(context_);
}

void SettingsPortal::ask() {
  if (address_.empty() || busy()) return;
  if (connection_ && g_dbus_connection_is_closed(connection_)) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (connection_) {
    send_query();
    return;
  }
  ContextScope scope(context_);
  connecting_ = true;
  g_dbus_connection_new_for_address(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_, &SettingsPortal::on_connected, this);
}

void SettingsPortal::send_query() {
  ContextScope scope(context_);
  querying_ = true;
  g_dbus_connection_call(connection_, kPortalName, kPortalPath, kSettingsInterface,
                         use_read_one_ ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         may_start_portal_ ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kCallTimeoutMs, cancellable_,
                         &SettingsPortal::on_reply, this);
}

void SettingsPortal::on_connected(GObject*, GAsyncResult* result, void* data) {
  auto* self = static_cast<SettingsPortal*>(data);
  self->connecting_ = false;
  GError* error = nullptr;
  self->connection_ = g_dbus_connection_new_for_address_finish(result, &error);
  if (!self->connection_) {
    // No bus after all: no preference, and asked again at the next re-check.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      self->set_scheme(ColorScheme::kNoPreference);
    g_error_free(error);
    return;
  }
  // Our process lives on if the bus goes away; GDBus would exit it.
  g_dbus_connection_set_exit_on_close(self->connection_, FALSE);
  self->send_query();
}

void SettingsPortal::on_reply(GObject* source, GAsyncResult* result, void* data) {
  auto* self = static_cast<SettingsPortal*>(data);
  self->querying_ = false;
  // Only the first query may have the bus start the portal: where it cannot
  // start, trying again every 3 s would only fill the desktop's log. A
  // portal that the desktop starts later is still heard.
  self->may_start_portal_ = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  ColorScheme scheme = self->scheme_;
  if (reply) {
    scheme = color_scheme_from_reply(reply);
    g_variant_unref(reply);
  } else {
    bool old_portal = self->use_read_one_ &&
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    // A slow portal is no reason to forget what it said before; any other
    // failure (no portal, no such setting, no bus) means no preference.
    bool keep = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!keep) scheme = ColorScheme::kNoPreference;
    g_error_free(error);
    if (old_portal) {
      // A portal from before ReadOne (xdg-desktop-portal < 1.15): ask it the
      // older way, now and from here on.
      self->use_read_one_ = false;
      self->send_query();
      return;
    }
  }
  self->set_scheme(scheme);
}

void SettingsPortal::set_scheme(ColorScheme scheme) {
  if (scheme == scheme_) return;
  scheme_ = scheme;
  changed_ = true;
}

bool SettingsPortal::take_answers() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  bool changed = changed_;
  changed_ = false;
  return changed;
}

void SettingsPortal::settle(int ms) {
  gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
  while (busy()) {
    gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) break;
    // A timer on our context bounds the blocking iteration below.
    GSource* timer = g_timeout_source_new(guint(left_ms));
    g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
}
