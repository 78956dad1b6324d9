// portal.h - the desktop's light or dark preference, from the settings
// portal on the session bus.
//
// Current GNOME and KDE publish the user's dark choice as the setting
// "color-scheme" of the namespace "org.freedesktop.appearance" (0 no
// preference, 1 prefer dark, 2 prefer light), served by
// org.freedesktop.portal.Desktop through org.freedesktop.portal.Settings.
// SettingsPortal asks with ReadOne, and with the older Read where a portal
// does not know ReadOne yet. Its first query may start the portal through
// D-Bus activation; later ones only ask a portal that is running.
//
// The theme re-check runs on the GUI thread, so nothing here waits: the
// connection and each query are asynchronous (GDBus does the I/O and the
// time-outs on its own worker thread), and their answers are taken in by
// take_answers() from the caller's timers. Only settle() waits, with a
// bound, for use before the window is first painted. Without a session bus
// nothing is ever asked and the preference stays "none".
#pragma once

#include <string>

typedef struct _GAsyncResult GAsyncResult;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GObject GObject;
typedef struct _GVariant GVariant;

enum class ColorScheme { kNoPreference = 0, kPreferDark = 1, kPreferLight = 2 };

// The session bus to use: `env_address` (DBUS_SESSION_BUS_ADDRESS) when set
// and not empty, else the socket `runtime_dir`/bus (XDG_RUNTIME_DIR) when it
// exists, else "" for no bus. An "autolaunch:" address counts as none: a
// theme lookup must not start a bus daemon.
std::string session_bus_address(const char* env_address, const char* runtime_dir);

// The colour scheme in a Read or ReadOne reply, "(v)" holding the uint32
// directly (ReadOne) or inside one more variant (Read). Anything else,
// including an unknown number, is kNoPreference.
ColorScheme color_scheme_from_reply(GVariant* reply);

class SettingsPortal {
 public:
  // Milliseconds a query may stay unanswered before GDBus gives up on it.
  static constexpr int kCallTimeoutMs = 1000;

  explicit SettingsPortal(std::string bus_address);  // "" = no bus
  ~SettingsPortal();
  SettingsPortal(const SettingsPortal&) = delete;
  SettingsPortal& operator=(const SettingsPortal&) = delete;

  // Starts a query unless one (or the connection) is under way; connects
  // first when there is no connection yet or the bus closed it.
  void ask();
  // Handles what has arrived; true when the colour scheme changed.
  bool take_answers();
  // A connection or query is under way.
  bool busy() const { return connecting_ || querying_; }
  // Takes answers for at most `ms` milliseconds, until nothing is under way.
  void settle(int ms);

  ColorScheme color_scheme() const { return scheme_; }

 private:
  static void on_connected(GObject* source, GAsyncResult* result, void* self);
  static void on_reply(GObject* source, GAsyncResult* result, void* self);
  void send_query();
  void set_scheme(ColorScheme scheme);

  std::string address_;
  GMainContext* context_;        // where our callbacks run: only inside our calls
  GCancellable* cancellable_;
  GDBusConnection* connection_ = nullptr;
  bool connecting_ = false;
  bool querying_ = false;
  bool use_read_one_ = true;     // until a portal says it does not know ReadOne
  bool may_start_portal_ = true; // D-Bus activation, for the first query only
  ColorScheme scheme_ = ColorScheme::kNoPreference;
  bool changed_ = false;
};
