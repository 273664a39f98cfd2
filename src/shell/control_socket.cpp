/*
 * Lets a test drive the running program over a Unix socket when VELMORASTRIDE_TEST_CONTROL is
 * defined; otherwise starting it does nothing. Each connection is a chain of callbacks on the main
 * loop: read_next asks for a line, line_read parses it, and handle answers at once or leaves that
 * to a completion callback. The next line is read only after the answer, so one client's requests
 * are answered in order. A Connection lives from incoming until finish, which line_read calls when
 * it gets no further line.
 */
#include "shell/control_socket.h"

#ifdef VELMORASTRIDE_TEST_CONTROL

#include "shell/gtk_shell.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace velmorastride::shell {

namespace {

using nlohmann::json;

// in and socket are owned references that finish gives back; out is borrowed from the socket and
// must be neither released nor used after it.
struct Connection {
    GtkShell* shell;
    GSocketConnection* socket;
    GDataInputStream* in;
    GOutputStream* out;
};

void read_next(Connection* c);

// Must run only while no read, script or snapshot is outstanding, because their callbacks hold c
// as a bare pointer.
void finish(Connection* c) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
}

void reply(Connection* c, const json& answer) {
    // dump escapes line breaks inside strings, so the newline added here is the only one and an
    // answer is exactly one line.
    const std::string line = answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    g_output_stream_write_all(c->out, line.data(), line.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(c->out, nullptr, nullptr);
}

json ok(json value = nullptr) {
    return {{"ok", true}, {"value", std::move(value)}};
}
json fail(std::string error) {
    return {{"ok", false}, {"error", std::move(error)}};
}

// Carries the target path across the asynchronous snapshot; snapshot_done deletes it, while the
// connection lives on.
struct Pending {
    Connection* c;
    std::string path;
};

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
        reply(c, fail(error ? error->message : "script failed"));
        g_clear_error(&error);
    } else {
        json answer = nullptr;
        // undefined has no JSON form, so a script that returns nothing is answered with null.
        if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_json(value, 0);
            answer = json::parse(text ? text : "null", nullptr, false);
            g_free(text);
        }
        reply(c, ok(std::move(answer)));
        g_object_unref(value);
    }
    // Reading resumes here, since handle returned false for this request; a GIO stream allows only
    // one outstanding read, so it must not be resumed in both places.
    read_next(c);
}

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        reply(p->c, fail(error ? error->message : "no snapshot"));
        g_clear_error(&error);
    } else {
        const auto status = cairo_surface_write_to_png(surface, p->path.c_str());
        cairo_surface_destroy(surface);
        reply(p->c,
              status == CAIRO_STATUS_SUCCESS ? ok(p->path) : fail(cairo_status_to_string(status)));
    }
    read_next(p->c);
    delete p;
}

// Answers one request; false when the answer comes later (and reading resumes then).
bool handle(Connection* c, const json& request) {
    GtkShell& shell = *c->shell;
    const std::string op = request.value("op", "");
    const std::string label = request.value("window", "main");
    if (op == "windows") {
        json all = json::object();
        for (const auto& w : shell.windows()) {
            // The address and the title can both be null, and a JSON string cannot be built from a
            // null pointer, so an empty text takes their place.
            const char* uri = webkit_web_view_get_uri(w->view());
            all[w->label()] = {
                {"visible", gtk_widget_get_visible(GTK_WIDGET(w->gtk_window())) != 0},
                {"title", gtk_window_get_title(w->gtk_window())
                              ? gtk_window_get_title(w->gtk_window())
                              : ""},
                {"uri", uri ? uri : ""}};
        }
        reply(c, ok(all));
        return true;
    }
    if (op == "pid") {  // the program itself, not the session runner around it
        reply(c, ok(static_cast<long>(::getpid())));
        return true;
    }
    if (op == "journal") {
        reply(c, ok(shell.journal_entries()));
        return true;
    }
    if (op == "tray-icon") {
        reply(c, ok(shell.tray_icon()));
        return true;
    }
    if (op == "proxy-setting") {  // GNOME's proxy setting as this process reads it now
        // GLib ends the process when the schema is not installed, so this op needs a system that
        // has it. Host "proxy" with port 8080 is answered as "proxy:8080".
        GSettings* settings = g_settings_new("org.gnome.system.proxy");
        GSettings* http = g_settings_get_child(settings, "http");
        gchar* mode = g_settings_get_string(settings, "mode");
        gchar* host = g_settings_get_string(http, "host");
        reply(c, ok({{"mode", mode},
                     {"http", std::string(host) + ":" +
                                  std::to_string(g_settings_get_int(http, "port"))}}));
        g_free(host);
        g_free(mode);
        g_object_unref(http);
        g_object_unref(settings);
        return true;
    }
    if (op == "tray") {
        reply(c, ok());  // answered first: "quit" ends the process
        shell.tray_event(request.value("item", ""));
        return true;
    }
    // The ops above need no window; those below act on the one named in the request, "main" by
    // default.
    auto window = shell.shell_window(label);
    if (!window) {
        reply(c, fail("no window " + label));
        return true;
    }
    if (op == "close-request") {
        // Acts like the title bar's close button, so the window's own close handling decides; the
        // answer does not tell whether the window went away.
        gtk_window_close(window->gtk_window());
        reply(c, ok());
        return true;
    }
    if (op == "eval") {
        // The text becomes the body of an async function, so it must use return to yield a value:
        // "1 + 1" is answered with null, "return 1 + 1" with 2. A returned promise is awaited
        // before eval_done runs.
        const std::string script = request.value("script", "");
        webkit_web_view_call_async_javascript_function(window->view(), script.c_str(), -1, nullptr,
                                                       nullptr, nullptr, nullptr, eval_done, c);
        return false;
    }
    if (op == "snapshot") {
        webkit_web_view_get_snapshot(window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_done,
                                     new Pending{c, request.value("path", "snapshot.png")});
        return false;
    }
    reply(c, fail("unknown op " + op));
    return true;
}

void line_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* c = static_cast<Connection*>(data);
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_finish_utf8(c->in, result, &length, nullptr);
    // Null stands for the end of input and equally for a read error or a line that is not UTF-8;
    // each of them ends the connection.
    if (!line) return finish(c);
    const json request = json::parse(std::string_view(line, length), nullptr, false);
    g_free(line);
    // Text that does not parse lands here too; it costs an error answer, and the connection stays
    // open.
    if (!request.is_object()) {
        reply(c, fail("not a JSON object"));
        return read_next(c);
    }
    if (handle(c, request)) read_next(c);
}

// Returns at once and line_read runs later from the main loop, so a long series of requests does
// not deepen the stack.
void read_next(Connection* c) {
    g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, line_read, c);
}

gboolean incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer shell) {
    // The service gives up its own reference after the signal, hence the extra one taken here for
    // the life of the Connection.
    auto* c = new Connection{static_cast<GtkShell*>(shell),
                             G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr, nullptr};
    c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
    c->out = g_io_stream_get_output_stream(G_IO_STREAM(socket));
    read_next(c);
    return TRUE;
}

}  // namespace

// Removes a file left at the path first, because binding to an existing one fails; a bind that
// still fails ends the process. The shell is passed on as a bare pointer, so it must outlive the
// service.
void start_control_socket(GtkShell& shell, const std::string& path) {
    ::unlink(path.c_str());
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "velmorastride: control socket %s: %s\n", path.c_str(),
                     error->message);
        std::abort();
    }
    g_object_unref(address);
    ::chmod(path.c_str(), 0600);
    g_signal_connect(service, "incoming", G_CALLBACK(incoming), &shell);
    g_socket_service_start(service);
}

}  // namespace velmorastride::shell

#else

namespace velmorastride::shell {
// Keeps the same signature, so a caller needs no conditional of its own.
void start_control_socket(GtkShell&, const std::string&) {}
}  // namespace velmorastride::shell

#endif
