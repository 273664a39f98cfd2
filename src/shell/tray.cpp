#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

namespace velmorastride::shell {

namespace {

// Where no StatusNotifier host runs but an XEmbed tray does, AppIndicator falls back to a
// GtkStatusIcon. Its own fallback names the icon after making it, and GTK renames a tray icon that
// is already shown by re-creating its window; the new window then receives the configure notify
// of a resize asked of the old one, and GTK thaws a window it never froze (a
// "gdk_window_thaw_toplevel_updates" critical at every start). This fallback makes the same
// status icon without the rename: its window class is the program's already (the prgname).
// Deprecated API throughout: GtkStatusIcon is what XEmbed trays show.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_menu(AppIndicator* indicator) {
    if (GtkMenu* menu = app_indicator_get_menu(indicator))
        gtk_menu_popup_at_pointer(menu, gtk_get_current_event());
}

void on_status_icon_activate(GtkStatusIcon*, gpointer indicator) {
    popup_menu(static_cast<AppIndicator*>(indicator));
}

void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer indicator) {
    popup_menu(static_cast<AppIndicator*>(indicator));
}

// A middle click is the secondary activation, as on a StatusNotifier host.
gboolean on_status_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer indicator) {
    GtkWidget* target =
        app_indicator_get_secondary_activate_target(static_cast<AppIndicator*>(indicator));
    if (event->button == 2 && target && gtk_widget_is_sensitive(target))
        gtk_widget_activate(target);
    return FALSE;
}

void show_indicator_state(AppIndicator* indicator, GtkStatusIcon* icon) {
    gtk_status_icon_set_from_file(icon, app_indicator_get_icon(indicator));
    gtk_status_icon_set_visible(
        icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void on_indicator_changed(AppIndicator* indicator, gpointer icon) {
    show_indicator_state(indicator, static_cast<GtkStatusIcon*>(icon));
}

void on_indicator_status(AppIndicator* indicator, const gchar*, gpointer icon) {
    show_indicator_state(indicator, static_cast<GtkStatusIcon*>(icon));
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (const char* title = app_indicator_get_title(indicator))
        gtk_status_icon_set_title(icon, title);
    show_indicator_state(indicator, icon);
    g_signal_connect(indicator, "new-icon", G_CALLBACK(on_indicator_changed), icon);
    g_signal_connect(indicator, "new-status", G_CALLBACK(on_indicator_status), icon);
    g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_popup), indicator);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_status_icon_release), indicator);
    return icon;
}

void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(indicator, icon);
    g_signal_handlers_disconnect_by_data(icon, indicator);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void tray_indicator_class_init(gpointer klass, gpointer) {
    auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
    indicator_class->fallback = make_status_icon;
    indicator_class->unfallback = drop_status_icon;
}

// An AppIndicator with the fallback above; main thread only.
GType tray_indicator_type() {
    static GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "VelmorastrideTrayIndicator", sizeof(AppIndicatorClass),
        tray_indicator_class_init, sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

}  // namespace

Tray::Tray(const std::string& app_id, const std::string& icon_path,
           const std::vector<TrayItem>& items, std::function<void(std::string_view)> on_event)
    : icon_(icon_path), on_event_(std::move(on_event)) {
    // As app_indicator_new, with the fallback above.
    indicator_ =
        APP_INDICATOR(g_object_new(tray_indicator_type(), "id", app_id.c_str(), "category",
                                   "ApplicationStatus", "icon-name", icon_path.c_str(), nullptr));
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const auto& item : items) {
        GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.id.empty()) {
            g_object_set_data_full(G_OBJECT(widget), "tray-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(&Tray::on_item), this);
            if (item.id == "show") app_indicator_set_secondary_activate_target(indicator_, widget);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        gtk_widget_show(widget);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    g_object_unref(indicator_);
    g_object_unref(menu_);
}

void Tray::set_icon(const std::string& icon_path) {
    icon_ = icon_path;
    app_indicator_set_icon_full(indicator_, icon_path.c_str(), "Velmorastride");
}

void Tray::on_item(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
    if (id) static_cast<Tray*>(self)->on_event_(id);
}

}  // namespace velmorastride::shell
