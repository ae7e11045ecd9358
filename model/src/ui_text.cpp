/*
 * Supplies the interface texts in English and Vietnamese and builds the messages that include a
 * value. Fixed texts sit in one table indexed by TextKey, and ui_text picks the column for a
 * language. The message functions combine those labels, or their own sentences, with trimmed or
 * grouped input. resolve_language decides which language applies from a setting and the system's
 * language id.
 */
#include <korvan/base/result.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/model/ui_text.hpp>

#include <fmt/format.h>

#include <array>

namespace korvan::model {

namespace {

// One row of the table; both columns are filled even where the texts are the same, because ui_text
// does not fall back from one to the other.
struct Texts {
    std::string_view english;
    std::string_view vietnamese;
};

// Indexed by TextKey.
constexpr std::array<Texts, text_key_count> table{{
    {"Korvan", "Korvan"},
    {"YOUR MACHINES", "Máy của bạn"},
    {"this PC", "máy này"},
    {"offline", "ngoại tuyến"},
    {"online", "trực tuyến"},
    {"connecting…", "đang kết nối…"},
    {"reconnecting…", "đang kết nối lại…"},
    {"Search sessions, machines, commands…", "Tìm phiên, máy, lệnh…"},
    {"Sign in", "Đăng nhập"},
    {"Sign out", "Đăng xuất"},
    {"Email", "Email"},
    {"Password", "Mật khẩu"},
    {"Sign-in failed", "Đăng nhập không thành công"},
    {"Not signed in", "Chưa đăng nhập"},
    {"Signing in…", "Đang đăng nhập…"},
    {"Request access", "Xin quyền truy cập"},
    {"Check this code on the other machine, then approve",
     "Kiểm tra mã này trên máy kia rồi bấm Chấp thuận"},
    {"Waiting for the other machine to approve…", "Đang chờ máy kia chấp thuận…"},
    {"Approved", "Đã được chấp thuận"},
    {"The other machine declined", "Máy kia đã từ chối"},
    {"The request expired", "Yêu cầu đã hết hạn"},
    {"Open", "Mở"},
    {"Cancel", "Hủy"},
    {"Retry", "Thử lại"},
    {"Update available", "Có bản cập nhật"},
    {"Update required", "Cần cập nhật"},
    {"Up to date", "Đã là bản mới nhất"},
    {"Download", "Tải về"},
    {"Settings", "Cài đặt"},
    {"About", "Giới thiệu"},
    {"Version", "Phiên bản"},
    {"Icons: coolicons by Kryston Schwarze — CC BY 4.0",
     "Icons: coolicons by Kryston Schwarze — CC BY 4.0"},
    {"Based on Zarn, open-source software — GPL-3.0",
     "Dựa trên Zarn, phần mềm mã nguồn mở — GPL-3.0"},
    {"New Workspace", "Phiên mới"},
    {"New workspace options", "Tùy chọn phiên mới"},
    {"New Tab (Terminal)", "Tab mới (terminal)"},
    {"Close pane", "Đóng khung"},
    {"Split right", "Chia sang phải"},
    {"Split down", "Chia xuống dưới"},
    {"New Terminal", "Terminal mới"},
    {"Close Tab", "Đóng tab"},
    {"Focus Back", "Tiêu điểm trước"},
    {"Focus Forward", "Tiêu điểm sau"},
    {"Show or hide the sidebar", "Hiện hoặc ẩn thanh bên"},
    {"Show notifications", "Hiện thông báo"},
    {"Copy", "Sao chép"},
    {"Paste", "Dán"},
    {"Toggle sidebar", "Ẩn/hiện thanh bên"},
    {"waiting", "chờ bạn"},
    {"running", "chạy"},
    {"done", "xong"},
    {"error", "lỗi"},
    {"PowerShell", "PowerShell"},
    {"The remote session ended", "Phiên ở xa đã kết thúc"},
    {"Disconnected, input paused", "Mất kết nối, tạm ngừng nhập"},
    {"Paste too large (8 MB max)", "Nội dung dán quá lớn (tối đa 8 MB)"},
    {"No sessions on this machine", "Máy này chưa có phiên nào"},
    {"Error", "Lỗi"},
    {"Account", "Tài khoản"},
    {"Updates", "Cập nhật"},
    {"Language", "Ngôn ngữ"},
    {"Follows the system display language", "Theo ngôn ngữ hiển thị của hệ thống"},
    {"English", "Tiếng Việt"},
    {"Check for updates", "Kiểm tra cập nhật"},
    {"Checking…", "Đang kiểm tra…"},
    {"Signed in", "Đã đăng nhập"},
    {"Close", "Đóng"},
    {"JetBrains Mono, Space Grotesk — SIL OFL 1.1", "JetBrains Mono, Space Grotesk — SIL OFL 1.1"},
    {"Could not check for updates", "Không kiểm tra được cập nhật"},
    {"coming soon", "sắp có"},
    {"Your device code", "Mã thiết bị của bạn"},
    {"Could not save the access", "Không lưu được quyền truy cập"},
    {"Sending the request…", "Đang gửi yêu cầu…"},
    {"No other machines to request", "Không còn máy nào để xin quyền"},
    {"Request access to another machine", "Xin quyền truy cập máy khác"},
    {"The machine's key does not match; not connecting", "Khóa của máy không khớp, không kết nối"},
    {"Request access again", "Cần xin quyền truy cập lại"},
    {"Could not open the session on the other machine, retrying…",
     "Không mở được phiên trên máy kia, đang thử lại…"},
    {"The shell exits as soon as it starts. Check KORVAN_SHELL.",
     "Shell thoát ngay khi khởi động. Kiểm tra KORVAN_SHELL."},
    {"Press any key or Retry.", "Nhấn phím bất kỳ hoặc Thử lại."},
    {"Sign in to Korvan", "Đăng nhập Korvan"},
    {"Email", "Địa chỉ email"},
    {"Sign In…", "Đăng nhập…"},
    {"Sign in with your Korvan account.", "Đăng nhập bằng tài khoản Korvan của bạn."},
    {"Help", "Trợ giúp"},
    {"Settings…", "Cài đặt…"},
    {"Check for Updates", "Kiểm tra cập nhật"},
    {"Docs", "Tài liệu"},
    {"GitHub", "GitHub"},
    {"Paste not sent: the Mac has not taken the earlier input yet",
     "Chưa gửi nội dung dán: máy Mac chưa nhận phần nhập trước đó"},
}};

// Ties the table's size to the last key. A key added after PasteBusy needs this line, the count
// and a row in the same position brought up to date; row order itself is not checked here.
static_assert(static_cast<std::size_t>(TextKey::PasteBusy) + 1 == text_key_count);

// Primary language of a Windows language id (its low 10 bits) for Vietnamese.
constexpr std::uint16_t vietnamese_primary_language = 0x2A;

// A detail that is blank after trimming leaves just the label, so no message ends in a dangling
// colon. Otherwise " timeout " gives the label followed by ": timeout".
std::string label_with_detail(Language language, TextKey label, std::string_view detail) {
    const std::string_view trimmed = base::trim_white_space(detail);
    if (trimmed.empty()) {
        return std::string(ui_text(language, label));
    }
    return fmt::format("{}: {}", ui_text(language, label), trimmed);
}

} // namespace

std::string_view ui_text(Language language, TextKey key) {
    const auto index = static_cast<std::size_t>(key);
    // Guards the unchecked array access below against a value cast from outside the enum.
    base::invariant(index < table.size(), "a text key names an entry of the text table");
    const Texts& texts = table[index];
    // Any language other than En selects the Vietnamese column, so a third language would need a
    // new column and a change here.
    return language == Language::En ? texts.english : texts.vietnamese;
}

// An explicit "vi" or "en" wins, whatever its case or surrounding spaces. Any other value, such as
// "fr" or "vi-VN", is ignored and the system language id decides; without a Vietnamese id the
// result is English.
Language resolve_language(std::optional<std::string_view> value,
                          std::optional<std::uint16_t> ui_language_id) {
    if (value) {
        std::string lowered(base::trim_white_space(*value));
        for (char& byte : lowered) {
            // Lowers ASCII letters by hand, so the result does not depend on the C locale and
            // bytes of multi-byte characters stay untouched.
            if (byte >= 'A' && byte <= 'Z') {
                byte = static_cast<char>(byte - 'A' + 'a');
            }
        }
        if (lowered == "vi") {
            return Language::Vi;
        }
        if (lowered == "en") {
            return Language::En;
        }
    }
    // The mask removes the sublanguage bits, so regional variants match as well: 0x042A & 0x3FF is
    // 0x2A, which is Vietnamese, while 0x0409 gives 0x09 and falls through to English.
    if (ui_language_id && (*ui_language_id & 0x3FF) == vietnamese_primary_language) {
        return Language::Vi;
    }
    return Language::En;
}

std::string login_failed_message(Language language, std::string_view detail) {
    return label_with_detail(language, TextKey::LoginFailed, detail);
}

std::string save_access_failed_message(Language language, std::string_view detail) {
    return label_with_detail(language, TextKey::SaveLinkFailed, detail);
}

// Each language has its own whole sentence because the version sits in a different place in the
// word order. fmt needs the format strings as compile-time literals, so they are chosen by branch
// rather than read from the table.
std::string version_required_message(Language language, std::string_view version) {
    return language == Language::En ? fmt::format("Version {} or newer is required", version)
                                    : fmt::format("Cần phiên bản {} trở lên", version);
}

// English puts a colon between label and version, Vietnamese just a space.
std::string update_state_label(Language language, std::string_view version) {
    const std::string_view label = ui_text(language, TextKey::UpdateAvailable);
    return language == Language::En ? fmt::format("{}: {}", label, version)
                                    : fmt::format("{} {}", label, version);
}

// Shows the code in groups of four characters after the label: "ABCDEFGHIJ" becomes "ABCD EFGH
// IJ". Characters are counted as code points, so a multi-byte one is not cut apart.
std::string device_code_message(Language language, std::string_view code) {
    const std::string_view trimmed = base::trim_white_space(code);
    std::string grouped;
    std::size_t in_group = 0;
    for (std::size_t offset = 0; offset < trimmed.size();) {
        const std::size_t length = base::decode_utf8_at(trimmed, offset).length;
        // The space is added only once a fifth character arrives, so a code of exactly four or
        // eight characters has no trailing space.
        if (in_group == 4) {
            grouped.push_back(' ');
            in_group = 0;
        }
        grouped.append(trimmed.substr(offset, length));
        ++in_group;
        offset += length;
    }
    return fmt::format("{}: {}", ui_text(language, TextKey::YourDeviceCode), grouped);
}

// Splits a six-character code in the middle, "123456" to "123 456". A code of another length is
// returned trimmed but otherwise unchanged. Unlike device_code_message it adds no label and does
// not use groups of four.
std::string format_device_code(std::string_view code) {
    const std::string_view trimmed = base::trim_white_space(code);
    if (base::count_characters(trimmed) != 6) {
        return std::string(trimmed);
    }
    // Becomes the byte offset after three characters. It is summed from decoded lengths because a
    // character may take several bytes; the count of six above ensures three exist.
    std::size_t split = 0;
    for (int index = 0; index < 3; ++index) {
        split += base::decode_utf8_at(trimmed, split).length;
    }
    return fmt::format("{} {}", trimmed.substr(0, split), trimmed.substr(split));
}

std::string request_access_to_message(Language language, std::string_view machine_name) {
    if (language == Language::En) {
        return fmt::format("Request access to {}", machine_name);
    }
    // Vietnamese needs no word between the label and the name, so the table's label is reused; the
    // English sentence adds "to" and is written out in full.
    return fmt::format("{} {}", ui_text(language, TextKey::RequestAccess), machine_name);
}

} // namespace korvan::model
