// The per-connection proxy option of the default connection, through WinINet.
#ifdef _WIN32

#include "system_proxy/system_proxy.h"

#include <windows.h>
#include <wininet.h>

namespace velmorastride::system_proxy {

namespace {

class WinInetBackend : public ProxyBackend {
public:
    std::string_view name() const override { return "wininet"; }

    std::expected<std::uint32_t, std::string> query_flags() override {
        INTERNET_PER_CONN_OPTIONA option{};
        option.dwOption = INTERNET_PER_CONN_FLAGS_UI;
        INTERNET_PER_CONN_OPTION_LISTA list{};
        list.dwSize = sizeof(list);
        list.pszConnection = nullptr;  // the default connection
        list.dwOptionCount = 1;
        list.pOptions = &option;
        DWORD size = sizeof(list);
        if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
            return std::unexpected("InternetQueryOptionA failed: " +
                                   std::to_string(GetLastError()));
        return static_cast<std::uint32_t>(option.Value.dwValue);
    }

    std::expected<void, std::string> apply(const ProxySetting& setting) override {
        std::string server = setting.server;  // WinINet wants a writable, zero-terminated text
        INTERNET_PER_CONN_OPTIONA options[2]{};
        options[0].dwOption = INTERNET_PER_CONN_FLAGS_UI;
        options[0].Value.dwValue = setting.flags;
        options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
        options[1].Value.pszValue = server.data();
        INTERNET_PER_CONN_OPTION_LISTA list{};
        list.dwSize = sizeof(list);
        list.pszConnection = nullptr;
        list.dwOptionCount = 2;
        list.pOptions = options;
        const bool set =
            InternetSetOptionA(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list));
        const DWORD error = set ? 0 : GetLastError();
        // Running applications re-read the setting only when told.
        InternetSetOptionA(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
        if (!set) return std::unexpected("InternetSetOptionA failed: " + std::to_string(error));
        return {};
    }
};

}  // namespace

// WinINet's switch-off is the direct connection itself; there is no setting of the user's to keep.
std::shared_ptr<ProxyBackend> default_proxy_backend(std::shared_ptr<SavedSetting>) {
    return std::make_shared<WinInetBackend>();
}

}  // namespace velmorastride::system_proxy

#endif
