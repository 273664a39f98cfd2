// The system tray: an Ayatana AppIndicator with a menu of items by id and a replaceable icon.
// AppIndicator has no double-click: its secondary activation (middle click) runs "show", and the
// test control socket can send "activate", which stands for the double click.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace velmorastride::shell {

struct TrayItem {
    std::string id;  // empty for a separator
    std::string label;
};

class Tray {
public:
    Tray(const std::string& app_id, const std::string& icon_path,
         const std::vector<TrayItem>& items, std::function<void(std::string_view)> on_event);
    ~Tray();

    void set_icon(const std::string& icon_path);  // main thread
    const std::string& icon() const { return icon_; }

private:
    static void on_item(GtkMenuItem* item, gpointer self);

    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::string icon_;
    std::function<void(std::string_view)> on_event_;
};

}  // namespace velmorastride::shell
