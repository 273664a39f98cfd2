#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

namespace velmorastride::shell {

Tray::Tray(const std::string& app_id, const std::string& icon_path,
           const std::vector<TrayItem>& items, std::function<void(std::string_view)> on_event)
    : icon_(icon_path), on_event_(std::move(on_event)) {
    indicator_ = app_indicator_new(app_id.c_str(), icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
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
