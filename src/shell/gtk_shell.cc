/*
 * Shows the program's page in a GTK window with a web view, keeps a tray icon with its menu, and
 * opens dialogs, notices and links. GTK work asked for from other threads goes through OnMain,
 * which hands a closure to the main loop and, for dialogs, waits for it. Open builds the window
 * and starts loading the page; Run then blocks until QuitNow ends the loop. Backup events enter by
 * Emit, go to the event sink, and then reach OnRunEvent, which works out the tray's title, label
 * and attention state. StartTray has to come before SetTrayActions, because without a tray the
 * actions are dropped.
 */
#include "shell/gtk_shell.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <map>

#include "i18n/i18n.h"

namespace qs::shell {

// The menu items and run state behind the tray icon. StartTray makes it, and the later uses are in
// closures given to OnMain or in GTK callbacks, so it has no lock of its own.
struct GtkShell::Tray {
  AppIndicator* Indicator = nullptr;
  GtkWidget* BackUp = nullptr;
  GtkWidget* Pause = nullptr;
  GtkWidget* Last = nullptr;
  // Empty until SetTrayActions; the click handlers test each action before they use it.
  TrayActions Actions;
  std::map<std::string, double> Running;  // branch id -> its last percent
  // Set by a failed run and cleared by a successful one or by ShowWindow; started and progress
  // events leave it as it is.
  bool Attention = false;
};

namespace {

// A closure posted to the main loop.
struct MainCall {
  std::function<void()> Fn;
  std::promise<void> Done;
  // Decides who deletes the call: RunMainCall when false, the waiting OnMain when true.
  bool Wait = false;
};

// Runs one posted closure on behalf of OnMain, then either wakes the waiting caller or frees the
// call itself.
gboolean RunMainCall(gpointer data) {
  auto* call = static_cast<MainCall*>(data);
  call->Fn();
  if (call->Wait) {
    // This has to be the last use of call here: the waiting thread deletes it as soon as it wakes.
    call->Done.set_value();
  } else {
    delete call;
  }
  // Makes the source run once; kept, it would run again with a call that is already deleted.
  return G_SOURCE_REMOVE;
}

// True while the calling thread holds the default main context, as it does inside gtk_main. Before
// Run it is false even on the thread that will run the loop.
bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()); }

// A folder of ours under the user's runtime folder (or /tmp), mode 0700.
std::string RuntimeFolder() {
  const char* base = g_get_user_runtime_dir();
  // With the runtime folder /run/user/1000 and user id 1000 this gives
  // /run/user/1000/quillstow-1000. The id keeps users apart where the base is the shared /tmp.
  std::string dir = std::string(base && *base ? base : "/tmp") + "/quillstow-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  return dir;
}

// Whether a tray host is there to show an icon: a StatusNotifierWatcher on
// the session bus, or an X11 system tray (XEmbed) on the screen.
bool TrayHostPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus != nullptr) {
    // The bus daemon itself is asked whether the name has an owner, so the question does not start
    // a watcher. The call blocks its thread for up to 2000 ms; no reply counts as no watcher, and
    // the X11 test below still gets its turn.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool has = false;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    if (has) return true;
  } else {
    // Without a session bus the error is ours to free; the search goes on with the X11 tray.
    g_clear_error(&err);
  }
  GdkDisplay* display = gdk_display_get_default();
  // The gdk_x11 calls below are valid only for an X11 display, so on Wayland the answer rests on
  // the session bus alone.
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // An XEmbed tray host announces itself by owning a selection named after its screen,
    // _NET_SYSTEM_TRAY_S0 for screen 0. If nobody owns it, no such host runs there.
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
    if (XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None) return true;
  }
  return false;
}

// Decodes a picture held in memory. The caller owns the returned reference and must unref it;
// empty or undecodable data gives null.
GdkPixbuf* PixbufFromPng(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader only lends its pixbuf, so a reference of our own is needed to keep it past the
    // unref of the loader below.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The tray icon with a red dot in its lower corner, written as a PNG file:
// the tray's attention state after a failed run.
void SaveAttentionIcon(const std::string& png, const std::string& path) {
  GdkPixbuf* base = PixbufFromPng(png);
  if (base == nullptr) return;
  // The result is a new pixbuf with an alpha channel, whatever the source had. The loop below
  // relies on this when it steps 4 bytes per pixel.
  GdkPixbuf* icon = gdk_pixbuf_add_alpha(base, FALSE, 0, 0, 0);
  g_object_unref(base);
  if (icon == nullptr) return;
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  // The dot scales with the icon and stays inside it: for 100 by 100 pixels the radius is 22 and
  // the centre 100 - 22 - 1 = 77 on both axes, so it reaches 77 + 22 = 99, the last column and
  // row.
  const double radius = width * 0.22;
  const double cx = width - radius - 1;
  const double cy = height - radius - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double dy = y - cy;
      if (dx * dx + dy * dy > radius * radius) continue;
      // Rows are found by the stride, not by width * 4, because a pixbuf may pad its rows.
      guchar* p = pixels + y * stride + x * 4;
      p[0] = 0xdc;
      p[1] = 0x26;
      p[2] = 0x26;
      p[3] = 0xff;
    }
  }
  gdk_pixbuf_save(icon, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
}

// What the Show and Quit menu items get as their callback data. It is separate from Tray, which
// serves the backup and pause items.
struct TrayState {
  std::function<void()> Show;
  std::function<void()> Quit;
  bool QuitDone = false;
  AppIndicator* Indicator = nullptr;
};

void OnTrayShow(GtkMenuItem*, gpointer data) {
  auto* state = static_cast<TrayState*>(data);
  // An empty Show hook makes the click do nothing, and so does an earlier click on Quit.
  if (!state->QuitDone && state->Show) state->Show();
}

void OnTrayQuit(GtkMenuItem*, gpointer data) {
  auto* state = static_cast<TrayState*>(data);
  if (state->QuitDone) return;
  state->QuitDone = true;  // after Quit the menu no longer reacts
  if (state->Quit) {
    // The hook asks the shell to quit, which consults BeforeClose; run it off
    // the click handler so the menu closes first.
    std::thread([fn = state->Quit] { fn(); }).detach();
  }
}

}  // namespace

GtkShell::GtkShell(WindowOptions options, Hooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

GtkShell::~GtkShell() = default;

// Runs fn at once when the caller already holds the main loop; waiting there would block the loop
// on itself. From another thread fn is posted. Without wait the call may return before fn has run,
// so fn must hold its data by value; with wait it may refer to the caller's locals.
void GtkShell::OnMain(std::function<void()> fn, bool wait) {
  if (OnMainThread()) {
    fn();
    return;
  }
  // Freed by RunMainCall when nobody waits, otherwise at the end of this method after the wait.
  // After posting without wait, call must not be touched here.
  auto* call = new MainCall{std::move(fn), {}, wait};
  if (!wait) {
    g_main_context_invoke(nullptr, RunMainCall, call);
    return;
  }
  std::future<void> done = call->Done.get_future();
  g_main_context_invoke(nullptr, RunMainCall, call);
  done.wait();
  delete call;
}

// Builds the window and its view, connects the signals and starts the load. It uses GTK directly
// instead of through OnMain, so it belongs on the GTK thread, before Run.
void GtkShell::Open(const std::string& url) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.Width, options_.Height);
  GdkGeometry geometry{};
  geometry.min_width = options_.MinWidth;
  geometry.min_height = options_.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The theme's icon when the package installed it; the embedded picture
  // (_NET_WM_ICON) in any case, so that a program run from its build folder
  // has its icon too.
  gtk_window_set_icon_name(GTK_WINDOW(window_), "quillstow");
  // GDK leaves out of _NET_WM_ICON every picture that would pass 256 KiB
  // of the property (the 512-pixel source would), so the window gets the
  // icon scaled to the sizes panels and switchers draw.
  if (GdkPixbuf* icon = PixbufFromPng(options_.IconPng)) {
    GList* icons = nullptr;
    for (int size : {256, 128, 64, 48, 32, 16}) {
      // Each scaled picture is a new object that the list owns from here; a size that cannot be
      // made is left out.
      if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR)) {
        icons = g_list_append(icons, scaled);
      }
    }
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    // The default list serves windows of the program that set no icon of their own.
    gtk_window_set_default_icon_list(icons);
    // GTK holds its own references to the pictures by now, so the list and our references can go.
    g_list_free_full(icons, g_object_unref);
    g_object_unref(icon);
  }

  // The page's background colour before it paints: no white flash.
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_web_view_set_background_color(view_, &options_.Background);
  // Paints the window behind the view as well, so both window_ and view_ must be set by now.
  // Channels from 0 to 1 become bytes by cutting off the fraction, so 0.5 gives 127; alpha is
  // fixed at 255, fully opaque.
  SetBackgroundColour(static_cast<uint8_t>(options_.Background.red * 255),
                      static_cast<uint8_t>(options_.Background.green * 255),
                      static_cast<uint8_t>(options_.Background.blue * 255), 255);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Connected before the load starts, so that the first page's policy question and load events
  // reach the handlers.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);

  // Only the bridge page may be shown in the window; other addresses go to
  // the user's browser.
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // If url cannot be parsed, page_origin_ stays empty and OnDecidePolicy takes no address for our
  // own page.
  if (parsed != nullptr) {
    page_origin_ = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed) + ":" +
                   std::to_string(g_uri_get_port(parsed));
    g_uri_unref(parsed);
  }
  webkit_web_view_load_uri(view_, url.c_str());
  if (options_.StartHidden) {
    // The view is made visible although its window is not: ShowWindow later shows only the window
    // itself, which would otherwise come up without its page.
    gtk_widget_show(GTK_WIDGET(view_));
  } else {
    gtk_widget_show_all(window_);
  }
}

void GtkShell::Run() { gtk_main(); }

// Ends the loop without asking BeforeClose; callers that want the hook consulted use Quit.
void GtkShell::QuitNow() {
  // The exchange lets only the first caller reach gtk_main_quit. The flag also makes later close
  // and quit requests return early.
  if (quitting_.exchange(true)) return;
  gtk_main_quit();
}

gboolean GtkShell::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE keeps GTK from destroying the window, which is its default answer to a close.
  // HandleDelete gives true on every path, so window_ stays usable for a later ShowWindow.
  return static_cast<GtkShell*>(self)->HandleDelete() ? TRUE : FALSE;
}

bool GtkShell::HandleDelete() {
  if (quitting_) return true;
  // True from BeforeClose means keep running; false, or no hook at all, ends the program.
  if (!hooks_.BeforeClose || !hooks_.BeforeClose()) {
    QuitNow();
    return true;
  }
  // Kept running: hidden to the tray, or to the background when no tray
  // host shows the icon (asked again now: a panel may have come or gone
  // since the start).
  gtk_widget_hide(window_);
  // Gone from the screen now, not when the main loop next flushes: asking
  // for a tray host below waits on the session bus.
  gdk_display_flush(gtk_widget_get_display(window_));
  // The answer stored by StartTray may be out of date, so it is renewed. Before the tray is
  // started there is no icon to show and tray_shown_ keeps its value.
  if (tray_started_) tray_shown_ = TrayHostPresent();
  if (!tray_shown_ && hooks_.HiddenWithoutTray) hooks_.HiddenWithoutTray();
  return true;
}

// One-shot timer callback set by StartTray for a hidden start. It gives the no-tray notice only if
// the window is still hidden, so a user who has opened it meanwhile is not told; a window not made
// yet counts as hidden.
gboolean GtkShell::OnStartedHiddenCheck(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->tray_shown_ = TrayHostPresent();
  bool hidden = shell->window_ == nullptr || !gtk_widget_get_visible(shell->window_);
  if (hidden && !shell->tray_shown_ && shell->hooks_.HiddenWithoutTray) shell->hooks_.HiddenWithoutTray();
  return G_SOURCE_REMOVE;
}

// The main-loop half of Quit. A true answer from BeforeClose calls the quit off, and unlike
// HandleDelete nothing is hidden here.
void GtkShell::QuitOnMain() {
  if (quitting_) return;
  if (hooks_.BeforeClose && hooks_.BeforeClose()) return;
  QuitNow();
}

void GtkShell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // This event comes at the end of each page load, so a reload calls DomReady again and the hook
  // must cope with that.
  if (event == WEBKIT_LOAD_FINISHED && shell->hooks_.DomReady) shell->hooks_.DomReady();
}

gboolean GtkShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(request);
  bool same_origin = !shell->page_origin_.empty() && uri.rfind(shell->page_origin_ + "/", 0) == 0;
  // Our own page may navigate in place, but a request for a new window is refused even for the
  // same origin and goes on to the browser below.
  if (same_origin && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Only web addresses are handed to the desktop; any other scheme is refused with nothing opened.
  if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) shell->OpenURL(uri);
  // TRUE tells WebKit that the decision has been made here, so its default handler does not run.
  return TRUE;
}

// The sink runs on the caller's thread, before any tray work. Only the three backup events are
// also passed on to the tray.
void GtkShell::Emit(const std::string& name, const Json& payload) {
  if (event_sink_) event_sink_(name, payload);
  if (name == "backup:started" || name == "backup:progress" || name == "backup:finished") {
    // name and payload are copied into the closure because Emit may return before it runs.
    OnMain([this, name, payload] { OnRunEvent(name, payload); });
  }
}

void GtkShell::LogError(const std::string& line) {
  // Keeps lines logged by several threads from mixing.
  MutexLock lock(&log_mu_);
  std::cerr << "ERR | " << line << std::endl;
}

void GtkShell::ShowWindow() {
  OnMain([this] {
    // The user looks now: a failure's attention state has done its work.
    if (tray_ != nullptr && tray_->Attention) {
      tray_->Attention = false;
      app_indicator_set_status(tray_->Indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    if (window_ == nullptr) return;
    // Showing brings back a window hidden by a close; presenting then asks the window manager to
    // raise it.
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkShell::RestoreWindow() {
  OnMain([this] {
    if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

void GtkShell::HideWindow() {
  OnMain([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

void GtkShell::SetTheme(app::WindowTheme theme) {
  OnMain([theme] {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    if (theme == app::WindowTheme::kSystem) {
      // Resetting hands the choice back to the desktop's own setting; writing FALSE instead would
      // force the light variant.
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    } else {
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == app::WindowTheme::kDark, nullptr);
    }
  });
}

// Sets the colour twice, on the view and as CSS on the window, so that the window matches wherever
// the page does not cover it. Before Open neither exists and the call changes nothing.
void GtkShell::SetBackgroundColour(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  OnMain([this, red, green, blue, alpha] {
    GdkRGBA colour{red / 255.0, green / 255.0, blue / 255.0, alpha / 255.0};
    if (view_ != nullptr) webkit_web_view_set_background_color(view_, &colour);
    if (window_ == nullptr) return;
    char css[128];
    // The longest text, with 255 in each colour and alpha 1.000, has 53 characters, so it fits the
    // buffer.
    snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", red, green, blue, alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider; this gives up ours.
    g_object_unref(provider);
  });
}

void GtkShell::Quit() {
  OnMain([this] { QuitOnMain(); });
}

void GtkShell::OpenURL(const std::string& url) {
  OnMain([url] {
    GError* err = nullptr;
    // When no program can open the address, the error is freed and the caller is not told.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) g_clear_error(&err);
  });
}

// Shows a native file dialog and blocks the caller until the user has answered. An empty string
// means that nothing was chosen; cancelling is not reported as an error.
Result<std::string> GtkShell::RunDialog(DialogKind kind, const std::string& title, const std::string& default_name) {
  std::string chosen;
  OnMain(
      [&] {
        GtkFileChooserAction action = kind == DialogKind::kFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : kind == DialogKind::kOpen ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                                  : GTK_FILE_CHOOSER_ACTION_SAVE;
        const char* accept = kind == DialogKind::kSave ? "_Save" : kind == DialogKind::kOpen ? "_Open" : "_Select";
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr, action, accept, "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (kind == DialogKind::kSave) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
        }
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
          // A choice without a local path gives null and leaves chosen empty. The returned string
          // is a copy that must be freed with g_free.
          if (char* path = gtk_file_chooser_get_filename(chooser)) {
            chosen = path;
            g_free(path);
          }
        }
        g_object_unref(dialog);
      },
      true);
  return chosen;
}

Result<std::string> GtkShell::PickFolder(const std::string& title) { return RunDialog(DialogKind::kFolder, title, ""); }

Result<std::string> GtkShell::PickFileOpen(const std::string& title) { return RunDialog(DialogKind::kOpen, title, ""); }

Result<std::string> GtkShell::PickFileSave(const std::string& title, const std::string& default_name) {
  return RunDialog(DialogKind::kSave, title, default_name);
}

void GtkShell::Notify(const std::string& title, const std::string& body) { notifier_.Show(title, body); }

void GtkShell::NotifyWithActions(const std::string& title, const std::string& body,
                                 std::vector<app::NoticeAction> actions) {
  std::vector<DesktopNotifier::Button> buttons;
  for (auto& a : actions) buttons.emplace_back(a.Label, std::move(a.Run));
  notifier_.Show(title, body, std::move(buttons));
}

namespace {

// A translated text with "{name}" replaced by value.
std::string Filled(const char* id, const char* name, const std::string& value) {
  // Only the first placeholder is replaced, and a translation without it comes back unchanged.
  // Filled("Last backup: {time}", "time", "21:40") gives "Last backup: 21:40" where the text is
  // untranslated.
  std::string text = i18n::T(id);
  const std::string key = std::string("{") + name + "}";
  if (size_t at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

// The time of day now, as the tray shows it ("21:40").
std::string TimeOfDay() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, "%H:%M");
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_date_time_unref(now);
  return out;
}

// Reads a field without throwing: a payload that is no object, a missing key or a value of another
// type gives an empty string. NumberField works the same way and gives 0.
std::string TextField(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

double NumberField(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0;
}

void OnTrayBackUp(GtkMenuItem*, gpointer data) {
  auto* tray = static_cast<GtkShell::Tray*>(data);
  // The action runs on a thread of its own, so a long one does not hold up the main loop.
  if (tray->Actions.BackUpNow) std::thread(tray->Actions.BackUpNow).detach();
}

// Timer callback that undoes what OnTrayPause did to the menu item. It changes only the item and
// calls no action, so the end of the pause itself is not decided here.
gboolean OnPauseOver(gpointer data) {
  auto* tray = static_cast<GtkShell::Tray*>(data);
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray->Pause), i18n::T("Pause scheduled backups for 1 hour").c_str());
  gtk_widget_set_sensitive(tray->Pause, TRUE);
  return G_SOURCE_REMOVE;
}

void OnTrayPause(GtkMenuItem*, gpointer data) {
  auto* tray = static_cast<GtkShell::Tray*>(data);
  if (!tray->Actions.PauseSchedule) return;
  // Called directly on the main loop, unlike the backup action, so it has to return quickly.
  tray->Actions.PauseSchedule();
  GDateTime* now = g_date_time_new_now_local();
  // A click at 21:40 makes the item read "paused until 22:40".
  GDateTime* until = g_date_time_add_hours(now, 1);
  gchar* text = g_date_time_format(until, "%H:%M");
  gtk_menu_item_set_label(GTK_MENU_ITEM(tray->Pause),
                          Filled("Scheduled backups paused until {time}", "time", text != nullptr ? text : "").c_str());
  // While greyed out the item takes no second click, which would start a second timer.
  gtk_widget_set_sensitive(tray->Pause, FALSE);
  g_free(text);
  g_date_time_unref(until);
  g_date_time_unref(now);
  // 3600 seconds match the hour in the label. The callback may keep the tray pointer because the
  // tray is never freed.
  g_timeout_add_seconds(3600, OnPauseOver, tray);
}

}  // namespace

void GtkShell::SetTrayActions(TrayActions actions) {
  OnMain([this, actions = std::move(actions)] {
    if (tray_ == nullptr) return;
    tray_->Actions = actions;
    // An item whose action is missing stays greyed out instead of offering a click that does
    // nothing.
    gtk_widget_set_sensitive(tray_->BackUp, actions.BackUpNow ? TRUE : FALSE);
    gtk_widget_set_sensitive(tray_->Pause, actions.PauseSchedule ? TRUE : FALSE);
  });
}

// Updates the tray for one backup event. Running holds the branches in progress, and title and
// label are rebuilt from it each time, so several runs at once share one figure.
void GtkShell::OnRunEvent(const std::string& name, const Json& payload) {
  if (tray_ == nullptr) return;
  const std::string branch = TextField(payload, "branchId");
  if (name == "backup:finished") {
    // Removed before the average is taken below, so a finished run no longer counts; after the
    // last one the label becomes empty and the title plain.
    tray_->Running.erase(branch);
    const std::string status = TextField(payload, "status");
    // Only "failed" selects the failure text; any other status is shown as the last backup with
    // its time.
    const bool failed = status == "failed";
    gtk_menu_item_set_label(
        GTK_MENU_ITEM(tray_->Last),
        Filled(failed ? "Last backup failed: {time}" : "Last backup: {time}", "time", TimeOfDay()).c_str());
    // StartTray leaves this line hidden; the first finished run brings it out.
    gtk_widget_show(tray_->Last);
    // A failure wants the user's eye until the window is opened or a later
    // backup succeeds.
    if (failed) tray_->Attention = true;
    if (status == "success") tray_->Attention = false;
  } else {
    // The lookup adds an unknown branch at 0 percent, which is all that a started event needs. A
    // progress event whose start was not seen adds its branch in the same way.
    double& percent = tray_->Running[branch];
    if (name == "backup:progress") percent = NumberField(payload, "percent");
  }
  std::string title = "Quillstow";
  std::string label;
  if (!tray_->Running.empty()) {
    double sum = 0;
    for (const auto& [id, p] : tray_->Running) sum += p;
    // The plain average, cut to a whole number: runs at 50 and 25 percent give 37.5 and the label
    // "37%". The test for an empty map above keeps this from dividing by zero.
    label = std::to_string(static_cast<int>(sum / static_cast<double>(tray_->Running.size()))) + "%";
    // The translated text brings its own percent sign, so the label's last character is taken off
    // first: "37%" goes in as "37".
    title += " \xE2\x80\x94 " + Filled("Backing up: {percent}%", "percent", label.substr(0, label.size() - 1));
  }
  app_indicator_set_title(tray_->Indicator, title.c_str());
  // The last argument is the widest label to expect, so that a panel can reserve its width and
  // need not shift as the figure grows.
  app_indicator_set_label(tray_->Indicator, label.c_str(), "100%");
  app_indicator_set_status(tray_->Indicator,
                           tray_->Attention ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
}

void GtkShell::StartTray(std::function<void()> show, std::function<void()> quit, const std::string& icon) {
  // The menu texts are translated once, in the language current now.
  std::string show_text = i18n::T("Show Window");
  std::string quit_text = i18n::T("Quit");
  OnMain([this, show = std::move(show), quit = std::move(quit), icon, show_text, quit_text] {
    std::string folder = RuntimeFolder();
    std::string icon_name = "quillstow-tray";
    if (!icon.empty()) {
      std::string icon_file = folder + "/" + icon_name + ".png";
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the notifier and the indicator are given it.
      std::ofstream(icon_file, std::ios::binary | std::ios::trunc) << icon;
      notifier_.SetIcon(icon_file);
      SaveAttentionIcon(icon, folder + "/" + icon_name + "-attention.png");
    }
    auto* state = new TrayState{show, quit};  // lives as long as the process
    // The indicator looks icons up by name in the given folder, so "quillstow-tray" finds
    // quillstow-tray.png written above. Without icon data the name stays empty and no attention
    // icon is set either.
    state->Indicator = app_indicator_new_with_path("quillstow", icon.empty() ? "" : icon_name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
    app_indicator_set_title(state->Indicator, "Quillstow");
    if (!icon.empty()) app_indicator_set_attention_icon_full(state->Indicator, (icon_name + "-attention").c_str(), "");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show_item = gtk_menu_item_new_with_label(show_text.c_str());
    gtk_widget_set_tooltip_text(show_item, show_text.c_str());
    GtkWidget* quit_item = gtk_menu_item_new_with_label(quit_text.c_str());
    gtk_widget_set_tooltip_text(quit_item, quit_text.c_str());
    g_signal_connect(show_item, "activate", G_CALLBACK(OnTrayShow), state);
    g_signal_connect(quit_item, "activate", G_CALLBACK(OnTrayQuit), state);
    // From here on SetTrayActions and OnRunEvent have something to work on; until now they
    // returned early.
    tray_ = new Tray();  // lives as long as the process, like the menu
    tray_->Indicator = state->Indicator;
    tray_->BackUp = gtk_menu_item_new_with_label(i18n::T("Back up now").c_str());
    tray_->Pause = gtk_menu_item_new_with_label(i18n::T("Pause scheduled backups for 1 hour").c_str());
    tray_->Last = gtk_menu_item_new_with_label("");
    // Greyed out until SetTrayActions supplies the actions. The last-backup line below stays grey
    // for good, as it only informs.
    gtk_widget_set_sensitive(tray_->BackUp, FALSE);
    gtk_widget_set_sensitive(tray_->Pause, FALSE);
    gtk_widget_set_sensitive(tray_->Last, FALSE);
    g_signal_connect(tray_->BackUp, "activate", G_CALLBACK(OnTrayBackUp), tray_);
    g_signal_connect(tray_->Pause, "activate", G_CALLBACK(OnTrayPause), tray_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), tray_->BackUp);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), tray_->Pause);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), tray_->Last);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    gtk_widget_show_all(menu);
    // No backup ended yet in this session: the line waits for the first.
    gtk_widget_hide(tray_->Last);
    // The finished menu is attached before the status turns active, since a new indicator is
    // passive and this is what makes it visible.
    app_indicator_set_menu(state->Indicator, GTK_MENU(menu));
    app_indicator_set_status(state->Indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray_shown_ = TrayHostPresent();
    // Lets HandleDelete ask for a tray host again at each close instead of relying on the answer
    // stored above.
    tray_started_ = true;
    // Started hidden (at login): the panel that hosts the tray may still be
    // starting, so whether anything shows the program is asked a little later.
    if (options_.StartHidden) g_timeout_add_seconds(kStartedHiddenCheckSeconds, OnStartedHiddenCheck, this);
  });
}

}  // namespace qs::shell
