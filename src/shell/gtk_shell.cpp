/*
 * Builds GTK windows with one web view each, serves their pages from the embedded assets on the
 * app's own scheme, and runs the main loop. GtkShell::run records the main thread, makes the
 * bridges, the web context and the tray, then the windows, and calls setup last, since later steps
 * use earlier ones. Window operations are carried to the main thread by run_on_main, which waits,
 * or post_to_main, which does not. The window table and the journal have a mutex each. A window
 * visible at start is shown by its page's load signals; close takes a window out of the table
 * before destroying its widget.
 */
#include "shell/gtk_shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/logger.h"
#include "shell/bridge.h"
#include "shell/http_bridge.h"
#include "shell/tray.h"

namespace velmorastride::shell {

namespace {

// Set first thing in GtkShell::run. Before that it holds an id that matches no thread, so
// on_main_thread is false everywhere and run_on_main would queue its work and wait for a loop that
// is not running yet.
std::thread::id g_main_thread;

// The GLib source owns the closure: G_SOURCE_REMOVE makes it run once, and GLib then frees it
// through delete_posted. An exception must not leave the closure, because the caller is GLib's C
// code; run_on_main wraps its function for that reason.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Called when the source goes away, whether it ran or not, so captured objects such as the window
// held by emit are released either way.
void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Ends the process on a failure in a main-thread callback (window events, tray, scheme): there is
// no caller to hand it to, and these are programming errors.
template <class F>
void or_die(const char* what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmorastride: %s failed: %s\n", what, e.what());
        std::abort();
    }
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer user) {
    auto& shell = *static_cast<GtkShell*>(user);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = shell.assets().serve(path ? path : "/");
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned and
    // answer is gone.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes over the headers, so they are not released here, unlike the three objects
    // below, of which only our own references are dropped.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The top frame shows app pages only (a remote page there would get the bridge script); frames
// inside a page may load what the page's policy allows; no page opens new windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The response decision can tell the top frame's own page from everything else, so frames and
    // subresources fall through to the default below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
            WebKitURIRequest* req = webkit_response_policy_decision_get_request(response_decision);
            const char* uri = webkit_uri_request_get_uri(req);
            // The added slash matters: without it, an origin that merely starts with APP_ORIGIN's
            // text, such as one with a longer host name, would pass. A missing address is refused
            // as well.
            if (!uri || !std::string_view(uri).starts_with(std::string(APP_ORIGIN) + "/")) {
                VLOG_WARN("velmorastride", "refused to show {} in a window", uri ? uri : "");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
    }
    // FALSE leaves the decision to WebKit's default handling; TRUE above means it has been made
    // here.
    return FALSE;
}

// Returning TRUE stops GTK from destroying the window. The data is the raw ShellWindow pointer
// given at construction, which is why close disconnects the handlers that carry it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<ShellWindow*>(self);
    bool refuse = false;
    or_die("close request",
           [&] { refuse = static_cast<GtkShell&>(window.app()).close_request(window); });
    return refuse;
}

// Test builds only: the page talks to a test service instead of the one its settings name.
std::optional<std::string> test_service_origin() {
#ifdef VELMORASTRIDE_TEST_CONTROL
    if (const char* origin = std::getenv("VELMORASTRIDE_TEST_SERVICE_ORIGIN"); origin && *origin)
        return origin;
#endif
    return std::nullopt;
}

#ifdef VELMORASTRIDE_TEST_CONTROL
// The peer certificate of host:port, when it is valid for the host under the CA file's roots.
GTlsCertificate* verified_certificate(const char* host, guint16 port, const char* ca_file,
                                      GError** error) {
    GTlsDatabase* database = g_tls_file_database_new(ca_file, error);
    if (!database) return nullptr;
    GSocketClient* client = g_socket_client_new();
    GSocketConnection* tcp = g_socket_client_connect_to_host(client, host, port, nullptr, error);
    GIOStream* tls = nullptr;
    if (tcp) {
        // The identity gives the handshake the host name to check the certificate against, so one
        // issued for another host fails even under the right root.
        GSocketConnectable* identity = g_network_address_new(host, port);
        tls = g_tls_client_connection_new(G_IO_STREAM(tcp), identity, error);
        g_object_unref(identity);
    }
    GTlsCertificate* certificate = nullptr;
    if (tls) {
        // Must come before the handshake, which would otherwise check against the system's roots
        // instead of the CA file's.
        g_tls_connection_set_database(G_TLS_CONNECTION(tls), database);
        if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, error)) {
            certificate = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls));
            // The connection owns the certificate it returns; the extra reference keeps it alive
            // after the connection is released, and the caller must drop it.
            if (certificate) g_object_ref(certificate);
        }
        // No error is collected here, since a failed handshake may already have filled it and a
        // GError must not be set twice.
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
    }
    if (tcp) g_object_unref(tcp);
    g_object_unref(client);
    g_object_unref(database);
    return certificate;
}

// Test builds only: the about frame loads from the test service, whose certificate comes from a
// test CA. WebKit takes no CA of ours, but it takes a certificate for a host: fetch the service's,
// check it against the test CA as a client trusting that CA would, and allow exactly that one.
void trust_test_service(WebKitWebContext* context) {
    const char* ca = std::getenv("VELMORASTRIDE_TEST_CA_FILE");
    const auto origin = test_service_origin();
    if (!ca || !*ca || !origin) return;
    GError* error = nullptr;
    if (GUri* uri = g_uri_parse(origin->c_str(), G_URI_FLAGS_NONE, &error)) {
        const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        const auto port = static_cast<guint16>(g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443);
        g_uri_unref(uri);
        if (GTlsCertificate* certificate = verified_certificate(host.c_str(), port, ca, &error)) {
            webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
            g_object_unref(certificate);
        }
    }
    // Either the address or the fetch can have failed. The program goes on without the exception
    // for the host.
    if (error) {
        std::fprintf(stderr, "velmorastride: the test service's certificate is not trusted: %s\n",
                     error->message);
        g_error_free(error);
    }
}
#endif

// How long a close from another thread waits for a window to show its painted page first.
constexpr auto PAINT_WAIT = std::chrono::seconds(5);

// What the load callbacks hold instead of a window pointer. A page script can finish after its
// window was closed; looking the label up then gives null and nothing is done.
struct WindowRef {
    GtkShell* shell;
    std::string label;
};

void painted(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WindowRef> ref(static_cast<WindowRef*>(data));
    // Finishing collects the result; the value and any script error are dropped, because the
    // window is to be shown whatever the script did.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    if (auto window = ref->shell->shell_window(ref->label)) window->show_painted();
}

// The page has loaded (its images too): once they are decoded its first paint has what it shows,
// and the window can appear with it instead of an empty frame.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const auto& ref = *static_cast<WindowRef*>(data);
    // The callback gets its own copy of the ref, since the one in data belongs to the signal
    // connection and may be freed before the script ends. Each decode has its own catch, so one
    // broken image does not cut short the wait for the others.
    webkit_web_view_call_async_javascript_function(
        view,
        "await Promise.all(Array.from(document.images, (i) => i.decode().catch(() => null))); "
        "return true;",
        -1, nullptr, nullptr, nullptr, nullptr, painted, new WindowRef(ref));
}

// A page that cannot load still gets its window.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    const auto& ref = *static_cast<WindowRef*>(data);
    if (auto window = ref.shell->shell_window(ref.label)) window->show_painted();
    // FALSE lets WebKit go on to show its own error page. A later load-finished signal does no
    // harm, as show_painted acts once.
    return FALSE;
}

// Runs when its signal connection ends. Each connection was given a separate WindowRef, so none is
// deleted twice.
void delete_window_ref(gpointer data, GClosure*) {
    delete static_cast<WindowRef*>(data);
}

void on_activate(GApplication*, gpointer shell) {
    static_cast<GtkShell*>(shell)->launched_again();
}

}  // namespace

// There are three outcomes: an application and false for the first copy, null and false when the
// id could not be claimed, null and true when another copy has it. Callers must therefore look at
// another_copy, not just at null. The caller owns the returned reference.
GtkApplication* claim_single_instance(const std::string& app_id, bool* another_copy) {
    *another_copy = false;
    GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        // Better a second copy than no program at all.
        std::fprintf(stderr, "velmorastride: cannot claim %s on the session bus: %s\n",
                     app_id.c_str(), error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(app);
        return nullptr;
    }
    if (!g_application_get_is_remote(G_APPLICATION(app))) return app;
    // The first copy is asked to show itself (with this launch's startup id, so that the desktop
    // lets it take the focus); run returns once the request has gone out.
    *another_copy = true;
    g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    return nullptr;
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

// Default priority, not idle priority, keeps the closures from waiting behind redraws. Sources of
// equal priority run in the order they were added, which emit relies on.
void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}

// An exception from fn reaches the caller on either path: directly on the main thread, through the
// promise from another. A call from another thread made before gtk_main runs waits until the loop
// starts.
void run_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) return fn();
    std::promise<void> done;
    auto future = done.get_future();
    // Capturing by reference is sound because this stack frame stays blocked in get until the
    // closure has set a value or an exception.
    post_to_main([&] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

ShellWindow::ShellWindow(GtkShell& shell, const WindowConfig& config, WebKitWebContext* context,
                         PageBridge& bridge)
    : shell_(shell), label_(config.label) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK's own reference goes with gtk_widget_destroy; this one keeps window_ a valid object
    // until the destructor.
    g_object_ref(window_);
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, config.width, config.height);
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    content_ = webkit_user_content_manager_new();
    // Attached before the view exists, so that the page's first load already has the bridge.
    bridge.attach(*this, content_);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content_, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // The window takes over the view's only reference. view_ is borrowed from here on and must not
    // be used after close.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Shows the view inside its window; the window itself stays hidden until show is called.
    gtk_widget_show(GTK_WIDGET(view_));
    shows_when_painted_ = config.visible;
    if (shows_when_painted_) {
        // Connected before the load below starts, so that no load signal is missed. A window
        // configured as hidden gets neither handler and waits for an explicit show.
        g_signal_connect_data(view_, "load-changed", G_CALLBACK(on_load_changed),
                              new WindowRef{&shell, label_}, delete_window_ref, GConnectFlags{});
        g_signal_connect_data(view_, "load-failed", G_CALLBACK(on_load_failed),
                              new WindowRef{&shell, label_}, delete_window_ref, GConnectFlags{});
    }
    const std::string uri = std::string(APP_ORIGIN) + "/" + config.page;
    webkit_web_view_load_uri(view_, uri.c_str());
}

// The lock is released before show, which takes the same mutex and would otherwise deadlock. The
// closed check keeps show from throwing into a GTK callback.
void ShellWindow::show_painted() {
    {
        std::lock_guard lock(shown_mutex_);
        if (shown_ || closed()) return;
    }
    show();
}

ShellWindow::~ShellWindow() {
    if (window_) g_object_unref(window_);
    if (content_) g_object_unref(content_);
}

// Called inside the main-thread closures of show, hide, set_focus and close. Since closed_ is set
// on that thread only, no close can slip in between the check and the work.
void ShellWindow::require_open(const char* what) const {
    if (closed()) throw ShellError(std::string(what) + ": window " + label_ + " is closed");
}

void ShellWindow::emit(std::string_view event, std::string payload_json) {
    require_open("emit");
    // Queued even from the main thread, so that events keep the order in which they were emitted.
    post_to_main([self = shell_.shell_window(label_), event = std::string(event),
                  payload = std::move(payload_json)]() mutable {
        if (self && !self->closed()) self->shell_.bridge().emit(*self, event, std::move(payload));
    });
}

void ShellWindow::show() {
    run_on_main([&] {
        require_open("show");
        gtk_window_present(window_);  // shown and focused, as a window is by default
        shell_.journal("show:" + label_);
    });
    {
        // Reached only when the window was really shown; a closed one has thrown. Setting the flag
        // under the mutex keeps a waiting close from missing the wake-up, and any explicit show
        // makes a later show_painted do nothing.
        std::lock_guard lock(shown_mutex_);
        shown_ = true;
    }
    shown_changed_.notify_all();
}

void ShellWindow::hide() {
    run_on_main([&] {
        require_open("hide");
        gtk_widget_hide(GTK_WIDGET(window_));
        shell_.journal("hide:" + label_);
    });
}

void ShellWindow::set_focus() {
    run_on_main([&] {
        require_open("focus");
        gtk_window_present(window_);
        shell_.journal("focus:" + label_);
    });
}

void ShellWindow::close() {
    // The main thread must not wait here: it delivers the load signals that would end the wait.
    // Other threads go on after PAINT_WAIT even if the window never appeared.
    if (shows_when_painted_ && !on_main_thread()) {
        std::unique_lock lock(shown_mutex_);
        shown_changed_.wait_for(lock, PAINT_WAIT, [&] { return shown_; });
    }
    run_on_main([&] {
        require_open("close");
        // Set first, so that queued events are dropped and a second close throws.
        closed_ = true;
        // Drops the table's reference, so the caller must hold a shared_ptr of its own for this
        // object to outlive the call.
        shell_.forget_window(label_);
        shell_.bridge().detach(content_);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        shell_.journal("close:" + label_);
    });
}

AppHandle& ShellWindow::app() {
    return shell_;
}

// Creates no bridge, tray or window. bridge(), http() and tray_icon() dereference pointers that
// run fills in, so they can be used only after that.
GtkShell::GtkShell(ShellConfig config, Callbacks callbacks)
    : config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      assets_(embedded_assets(), test_service_origin()) {}

GtkShell::~GtkShell() = default;

int GtkShell::run() {
    g_main_thread = std::this_thread::get_id();
    http_ = std::make_unique<HttpBridge>();
    bridge_ = std::make_unique<PageBridge>(*this);

    const std::string data_dir = std::string(g_get_user_data_dir()) + "/velmorastride";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/velmorastride";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(APP_SCHEME);
    // Without these two registrations WebKit would treat the pages as an insecure origin and
    // refuse cross-origin requests to the scheme. They and the handler come before the first
    // window starts loading.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), serve_scheme, this, nullptr);
#ifdef VELMORASTRIDE_TEST_CONTROL
    trust_test_service(context_);
#endif

    std::vector<TrayItem> items;
    for (const auto& [id, label] : config_.tray_items) items.push_back({id, label});
    tray_ = std::make_unique<Tray>(config_.app_id, config_.tray_icon, items,
                                   [this](std::string_view item) { tray_event(item); });

    for (const auto& config : config_.windows) {
        auto window = std::make_shared<ShellWindow>(*this, config, context_, *bridge_);
        std::lock_guard lock(windows_mutex_);
        // Labels must be unique: a second window with the same label would replace the first in
        // the table.
        windows_[config.label] = std::move(window);
    }
    if (config_.application) {
        for (const auto& window : windows())
            gtk_application_add_window(config_.application, window->gtk_window());
        g_signal_connect(config_.application, "activate", G_CALLBACK(on_activate), this);
    }
    // Visible windows were shown while being built; now that the table is complete the order of
    // the journal starts from here.
    or_die("set-up", [&] {
        // The main loop is not running yet: run_on_main works at once here, being on the main
        // thread, but anything posted waits for gtk_main.
        if (callbacks_.setup) callbacks_.setup(*this);
    });
    gtk_main();
    return 0;
}

WindowPtr GtkShell::get_window(std::string_view label) {
    return shell_window(label);
}

// Null for an unknown or closed window. The returned shared_ptr keeps the window object alive
// after the lock is released, even if another thread closes it.
std::shared_ptr<ShellWindow> GtkShell::shell_window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// A copy, so that callers can walk it without holding the lock while windows close. The order is
// that of the labels.
std::vector<std::shared_ptr<ShellWindow>> GtkShell::windows() {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<ShellWindow>> out;
    for (auto& [label, window] : windows_) out.push_back(window);
    return out;
}

void GtkShell::forget_window(const std::string& label) {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
}

void GtkShell::set_tray_icon(const TrayIcon& icon) {
    // The tray is touched on the main thread only. This returns before the change, so tray_icon
    // may still give the old path just afterwards.
    post_to_main([this, path = icon.name] { tray_->set_icon(path); });
}

const std::string& GtkShell::tray_icon() const {
    return tray_->icon();
}

void GtkShell::tray_event(std::string_view item) {
    or_die("tray event", [&] {
        if (callbacks_.on_tray_event) callbacks_.on_tray_event(*this, item);
    });
}

void GtkShell::launched_again() {
    or_die("another launch", [&] {
        if (callbacks_.on_launched_again) callbacks_.on_launched_again(*this);
    });
}

bool GtkShell::close_request(ShellWindow& window) {
    // Without a callback the answer is false and the close goes ahead.
    return callbacks_.on_close_request && callbacks_.on_close_request(*this, window);
}

// Window operations call this inside their main-thread closures, so entries stand in the order in
// which the operations ran.
void GtkShell::journal(std::string entry) {
    std::lock_guard lock(journal_mutex_);
    journal_.push_back(std::move(entry));
}

std::vector<std::string> GtkShell::journal_entries() {
    std::lock_guard lock(journal_mutex_);
    return journal_;
}

}  // namespace velmorastride::shell
