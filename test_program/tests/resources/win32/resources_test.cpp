// Reads the resources and headers of the built Ebbwatch_Test.exe back through the Windows API and
// compares every value with what the program is meant to carry. Runs under wine in the cross build;
// it expects Ebbwatch_Test.exe in its own folder. Each value read is also printed, for the record.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "program_file.h"
#include "mfc_layer.h"

namespace {

// The program's resource numbers, written out here rather than taken from the resource script's
// header, so that a wrong number there shows up as a failure.
constexpr WORD dialog_template_id = 102;
constexpr WORD icon_id = 128;
constexpr DWORD start_button_id = 1000;

// The built program, beside this test in bin/.
std::wstring program_path() { return path_beside_program(L"Ebbwatch_Test.exe"); }

// Lossy on purpose for messages and printouts: a newline becomes the two characters \n so a value
// stays on one line, and anything outside ASCII becomes a question mark. The comparisons use the
// wide strings themselves.
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += c == L'\n' ? std::string("\\n") : std::string(1, c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Reads little-endian values from a resource, in order, with the alignment rules of dialog templates.
class Reader {
  public:
    // Keeps only a pointer, so the bytes must outlive the Reader. What it returns is copied out
    // and may be kept.
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    T get() {
        T value{};
        // A read past the end records a failure without stopping the test, then pins the position
        // at the end. Later reads then fail too instead of touching memory outside the resource,
        // and each returns the zeroed value.
        if (at_ + sizeof(T) > size_) {
            ADD_FAILURE() << "resource ends at " << size_ << " bytes, reading " << sizeof(T) << " at " << at_;
            at_ = size_;
            return value;
        }
        // Copied rather than cast, because a value can start at an offset its type is not aligned
        // for.
        std::memcpy(&value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    // Reads UTF-16 units up to the terminating zero. Since wchar_t has two bytes on Windows, each
    // get matches one unit, and a read past the end yields zero, which also ends the loop.
    std::wstring get_string() {
        std::wstring text;
        for (wchar_t c = get<wchar_t>(); c != 0 && at_ < size_; c = get<wchar_t>()) text += c;
        return text;
    }
    // A name or ordinal field: 0 for none, 0xFFFF then an ordinal, or a string.
    std::wstring get_name_or_ordinal() {
        uint16_t first = get<uint16_t>();
        if (first == 0) return L"";
        if (first == 0xFFFF) return L"#" + std::to_wstring(get<uint16_t>());
        // The word just read was the first character of a string, so step back over it and let
        // get_string read it again.
        at_ -= 2;
        return get_string();
    }
    // Rounds the position up to a multiple of four, counted from the start of the resource: 26
    // becomes 28, and 28 stays 28.
    void align_dword() { at_ = (at_ + 3) & ~size_t{3}; }
    size_t offset() const { return at_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Opens the program once for the whole suite and shares the handle through a static member. The
// tests only read from it, so they can run in any order.
class ProgramResources : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Mapped as data, the program is not run and its imports are not resolved, yet the
        // resource functions accept the handle.
        module_ = LoadLibraryExW(program_path().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    static void TearDownTestSuite() {
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
    }
    // A failed load is reported here, because a fatal failure in SetUp keeps the test body from
    // running with a null module.
    void SetUp() override { ASSERT_NE(module_, nullptr) << "cannot open " << narrow(program_path()); }

    // The bytes of one resource, empty when it is missing.
    static std::vector<uint8_t> resource(const wchar_t* type, const wchar_t* name) {
        // FindResourceW takes the name before the type, the reverse of this helper's own
        // parameters.
        HRSRC found = FindResourceW(module_, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
        // LockResource gives a pointer into the mapped module, so the bytes are copied to let the
        // result outlive it.
        return std::vector<uint8_t>(bytes, bytes + SizeofResource(module_, found));
    }

    static std::vector<std::wstring> names_of(const wchar_t* type) {
        std::vector<std::wstring> names;
        // The callback has no captures, so that it converts to a plain function pointer. The
        // vector travels through the LONG_PTR parameter instead.
        EnumResourceNamesW(
            module_, type,
            [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) -> BOOL {
                auto* out = reinterpret_cast<std::vector<std::wstring>*>(list);
                // A numbered resource passes its number in the pointer itself, which must not be
                // read as a string. It is written as # and the number, so 102 becomes "#102"; a
                // named one is copied as text.
                out->push_back(
                    IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name)) : name);
                // Returning TRUE keeps the enumeration going; FALSE would end it after the first
                // name.
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&names));
        return names;
    }

    static HMODULE module_;
};

HMODULE ProgramResources::module_ = nullptr;

// The values of an extended dialog template with its controls, as the resource holds them.
struct Dialog_Resource {
    struct Control {
        uint32_t help_id, exstyle, style;
        int16_t x, y, cx, cy;
        uint32_t id;
        std::wstring window_class, text;
        uint16_t extra_bytes;
    };
    uint16_t version, signature;
    uint32_t help_id, exstyle, style;
    int16_t x, y, cx, cy;
    std::wstring menu, window_class, caption;
    uint16_t point_size, weight;
    uint8_t italic, charset;
    std::wstring typeface;
    std::vector<Control> controls;
    size_t bytes_read;
};

// Walks the template once from front to back. The fields have no fixed offsets after the first
// string, so the order and width of every read must follow the format exactly; one wrong width
// shifts all that comes after.
Dialog_Resource read_dialog(const std::vector<uint8_t>& bytes) {
    Reader in(bytes.data(), bytes.size());
    Dialog_Resource d{};
    d.version = in.get<uint16_t>();
    d.signature = in.get<uint16_t>();
    d.help_id = in.get<uint32_t>();
    d.exstyle = in.get<uint32_t>();
    d.style = in.get<uint32_t>();
    // Sits between the style and the position in the template. It is used only to bound the loop
    // below; callers look at the size of the controls vector.
    const uint16_t items = in.get<uint16_t>();
    // The comma operator evaluates left to right, so the four reads happen in the order written.
    d.x = in.get<int16_t>(), d.y = in.get<int16_t>(), d.cx = in.get<int16_t>(), d.cy = in.get<int16_t>();
    d.menu = in.get_name_or_ordinal();
    d.window_class = in.get_name_or_ordinal();
    d.caption = in.get_string();
    // The font fields, down to the typeface, are present only in a template whose style has
    // DS_SETFONT. This reader relies on that bit, which the first dialog test checks.
    d.point_size = in.get<uint16_t>();
    d.weight = in.get<uint16_t>();
    d.italic = in.get<uint8_t>();
    d.charset = in.get<uint8_t>();
    d.typeface = in.get_string();
    // The offset test ends the loop once the data runs out, so a wrong count cannot produce
    // thousands of empty controls.
    for (uint16_t i = 0; i < items && in.offset() < bytes.size(); ++i) {
        // Each control starts on a four-byte boundary, while the strings and the extra byte count
        // before it can end on any even offset.
        in.align_dword();
        Dialog_Resource::Control c{};
        c.help_id = in.get<uint32_t>();
        c.exstyle = in.get<uint32_t>();
        c.style = in.get<uint32_t>();
        c.x = in.get<int16_t>(), c.y = in.get<int16_t>(), c.cx = in.get<int16_t>(), c.cy = in.get<int16_t>();
        c.id = in.get<uint32_t>();
        c.window_class = in.get_name_or_ordinal();
        c.text = in.get_name_or_ordinal();
        c.extra_bytes = in.get<uint16_t>();
        d.controls.push_back(c);
    }
    // Lets the caller compare what was consumed with the size of the resource and so notice
    // leftover bytes.
    d.bytes_read = in.offset();
    return d;
}

TEST_F(ProgramResources, DialogTemplate102HasEveryValue) {
    std::vector<uint8_t> bytes = resource(RT_DIALOG, MAKEINTRESOURCEW(dialog_template_id));
    ASSERT_FALSE(bytes.empty()) << "no dialog 102";
    // Fatal, like the check before it: the values below mean little if the program carries another
    // dialog or a differently numbered one.
    ASSERT_EQ(names_of(RT_DIALOG), std::vector<std::wstring>{L"#102"});
    const Dialog_Resource d = read_dialog(bytes);
    std::printf(
        "dialog 102: extended, %d,%d %dx%d, style 0x%08X, exstyle 0x%08X, caption \"%s\", font %u \"%s\" "
        "weight %u italic %u charset %u, %zu control(s)\n",
        d.x, d.y, d.cx, d.cy, d.style, d.exstyle, narrow(d.caption).c_str(), d.point_size,
        narrow(d.typeface).c_str(), d.weight, d.italic, d.charset, d.controls.size());
    // These two words tell an extended template from the older kind, which begins directly with
    // its style. If they are wrong, all the later fields were read at the wrong places.
    EXPECT_EQ(d.version, 1) << "dlgVer of an extended template";
    EXPECT_EQ(d.signature, 0xFFFF) << "signature of an extended template";
    EXPECT_EQ(d.help_id, 0u);
    EXPECT_EQ(d.exstyle, static_cast<uint32_t>(WS_EX_APPWINDOW));
    // The window styles add up to 0x90CE0000: popup 0x80000000, visible 0x10000000, caption
    // 0xC00000, system menu 0x80000, thick frame 0x40000 and minimize box 0x20000. DS_SETFONT 0x40
    // and DS_FIXEDSYS 0x08 give the final 0x48. The number and the names are checked separately,
    // so a slip in either shows.
    EXPECT_EQ(d.style, 0x90CE0048u);
    EXPECT_EQ(d.style, static_cast<uint32_t>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                             WS_MINIMIZEBOX | DS_SETFONT | DS_FIXEDSYS));
    EXPECT_EQ(d.style & (WS_MAXIMIZEBOX | DS_CENTER | DS_ABSALIGN), 0u) << "the framework centres the dialog";
    // Dialog units, not pixels; the real size depends on the dialog's font.
    EXPECT_EQ((std::vector<int>{d.x, d.y, d.cx, d.cy}), (std::vector<int>{0, 0, 320, 200}));
    EXPECT_EQ(d.menu, L"");
    EXPECT_EQ(d.window_class, L"");
    EXPECT_EQ(d.caption, L"");
    EXPECT_EQ(d.point_size, 8);
    EXPECT_EQ(d.weight, 0);
    EXPECT_EQ(d.italic, 0);
    EXPECT_EQ(d.charset, 1);
    EXPECT_EQ(d.typeface, L"MS Shell Dlg");
    // Must be fatal, since the first control is taken by index next.
    ASSERT_EQ(d.controls.size(), 1u);

    const Dialog_Resource::Control& c = d.controls[0];
    std::printf(
        "control %u: class %s, \"%s\", %d,%d %dx%d, style 0x%08X, exstyle 0x%08X, help id %u, %u extra "
        "bytes\n",
        c.id, narrow(c.window_class).c_str(), narrow(c.text).c_str(), c.x, c.y, c.cx, c.cy, c.style,
        c.exstyle, c.help_id, c.extra_bytes);
    EXPECT_EQ(c.id, start_button_id);
    // The class is stored as the ordinal 0x80, which prints as 128. It has nothing to do with the
    // icon that shares the number.
    EXPECT_EQ(c.window_class, L"#128") << "the predefined Button class";
    EXPECT_EQ(c.text, L"Start test");
    // In dialog units the button ends at 263 + 50 = 313, which leaves 7 to the right edge of the
    // 320 wide dialog, the same margin as at the top.
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.cx, c.cy}), (std::vector<int>{263, 7, 50, 14}));
    // Child 0x40000000, visible 0x10000000 and tab stop 0x10000. BS_PUSHBUTTON is zero and adds
    // nothing; a default button would set the lowest bit.
    EXPECT_EQ(c.style, 0x50010000u);
    EXPECT_EQ(c.style, static_cast<uint32_t>(WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON))
        << "a push button, not a default one";
    EXPECT_EQ(c.exstyle, 0u);
    EXPECT_EQ(c.help_id, 0u);
    EXPECT_EQ(c.extra_bytes, 0);
    EXPECT_EQ(d.bytes_read, bytes.size()) << "nothing after the one control";
}

// The Linux build makes its dialog from template data of its own; it must hold what the resource does.
TEST_F(ProgramResources, DialogTemplate102MatchesTheTemplateDataOfTheOtherBuilds) {
    const Dialog_Resource d = read_dialog(resource(RT_DIALOG, MAKEINTRESOURCEW(dialog_template_id)));
    const Dialog_Template* data = find_dialog_template(dialog_template_id);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ((std::vector<int>{data->x, data->y, data->cx, data->cy}),
              (std::vector<int>{d.x, d.y, d.cx, d.cy}));
    EXPECT_EQ(data->style, d.style);
    EXPECT_EQ(data->ex_style, d.exstyle);
    // Wrapped in a wstring so that the text is compared and not the addresses.
    EXPECT_EQ(std::wstring(data->caption), d.caption);
    EXPECT_EQ(data->font_points, d.point_size);
    EXPECT_EQ(std::wstring(data->font_face), d.typeface);
    EXPECT_EQ(data->font_weight, d.weight);
    EXPECT_EQ(data->font_italic, d.italic);
    EXPECT_EQ(data->font_charset, d.charset);
    // Fatal, so that the loop below can index both lists with the same number.
    ASSERT_EQ(data->control_count, d.controls.size());
    for (size_t i = 0; i < d.controls.size(); ++i) {
        const Dialog_Control_Template& dc = data->controls[i];
        const Dialog_Resource::Control& rc = d.controls[i];
        EXPECT_EQ(dc.id, rc.id);
        // The template data names the class in text while the resource holds its ordinal, so each
        // is checked in its own form. Window class names ignore case, hence the comparison without
        // it.
        EXPECT_EQ(_wcsicmp(dc.window_class, L"Button"), 0);
        EXPECT_EQ(rc.window_class, L"#128");
        EXPECT_EQ(std::wstring(dc.text), rc.text);
        EXPECT_EQ((std::vector<int>{dc.x, dc.y, dc.cx, dc.cy}), (std::vector<int>{rc.x, rc.y, rc.cx, rc.cy}));
        EXPECT_EQ(dc.style, rc.style);
    }
}

TEST_F(ProgramResources, DialogLayoutIsTwoZeroBytes) {
    // The type here is a name, not one of the numbered RT_ types. A missing resource comes back
    // empty and fails the comparison below, which covers length as well as content.
    std::vector<uint8_t> bytes = resource(L"AFX_DIALOG_LAYOUT", MAKEINTRESOURCEW(dialog_template_id));
    std::printf("AFX_DIALOG_LAYOUT 102: %zu byte(s):", bytes.size());
    for (uint8_t b : bytes) std::printf(" %02X", b);
    std::printf("\n");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0}));
}

struct Icon_Image {
    int size_px;
    int bpp;
    // Orders by size first and depth second, the order in which the expected list is built: 16/4,
    // 16/8, 16/32, 24/4 and so on.
    bool operator<(const Icon_Image& o) const {
        return size_px != o.size_px ? size_px < o.size_px : bpp < o.bpp;
    }
    bool operator==(const Icon_Image& o) const { return size_px == o.size_px && bpp == o.bpp; }
};

#pragma pack(push, 2)
// One entry as it lies in the resource. The two-byte packing matters: the fields take 4 + 4 + 4 +
// 2 = 14 bytes, and default alignment would pad the struct to 16, so every entry after the first
// would be read from the wrong place.
struct Group_Icon_Entry {
    BYTE width, height, colour_count, reserved;
    WORD planes, bit_count;
    DWORD bytes_in_resource;
    WORD icon_id;
};
#pragma pack(pop)
static_assert(sizeof(Group_Icon_Entry) == 14, "GRPICONDIRENTRY is 14 bytes");

TEST_F(ProgramResources, Icon128HoldsEverySizeAndDepth) {
    std::vector<uint8_t> group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(icon_id));
    // Six bytes are the header read below: a reserved word, the type and the count.
    ASSERT_GE(group.size(), 6u) << "no icon group 128";
    EXPECT_EQ(names_of(RT_GROUP_ICON), std::vector<std::wstring>{L"#128"});
    Reader in(group.data(), group.size());
    EXPECT_EQ(in.get<uint16_t>(), 0);
    EXPECT_EQ(in.get<uint16_t>(), 1) << "an icon, not a cursor";
    uint16_t count = in.get<uint16_t>();
    // The group must be exactly the header and its entries. The 13 images expected below make 6 +
    // 13 * 14 = 188 bytes.
    ASSERT_EQ(group.size(), 6 + count * sizeof(Group_Icon_Entry));
    std::vector<Icon_Image> listed, stored;
    std::printf("icon 128:");
    for (uint16_t i = 0; i < count; ++i) {
        Group_Icon_Entry entry = in.get<Group_Icon_Entry>();
        // The directory has a single byte for the width, so 256 does not fit and is stored as 0.
        int size_px = entry.width == 0 ? 256 : entry.width;
        EXPECT_EQ(entry.width, entry.height);
        EXPECT_EQ(entry.planes, 1);
        // Two lists are kept: what the directory claims and what the images say of themselves.
        // Both must match the expected set, so a directory that misdescribes an image is caught.
        listed.push_back({size_px, entry.bit_count});
        // The image itself: a PNG for 256 px, else a DIB whose header must agree with the directory.
        std::vector<uint8_t> image = resource(RT_ICON, MAKEINTRESOURCEW(entry.icon_id));
        ASSERT_EQ(image.size(), entry.bytes_in_resource) << "icon image " << entry.icon_id;
        if (image.size() >= 8 && std::memcmp(image.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
            // The highest offset read below is 25. After the 8-byte signature come the chunk's
            // length and type, 4 bytes each, so the width starts at 16, the height at 20, the bit
            // depth at 24 and the colour type at 25.
            ASSERT_GE(image.size(), 26u);
            // PNG numbers are big-endian, unlike the rest of the resource: the bytes 0, 0, 1, 0
            // give 256.
            int width = (image[16] << 24) | (image[17] << 16) | (image[18] << 8) | image[19];
            int depth_bits = image[24], colour_type = image[25];
            EXPECT_EQ(colour_type, 6) << "RGBA";
            // PNG counts bits per channel, so four channels of 8 bits make the 32 the directory
            // states.
            stored.push_back({width, colour_type == 6 ? 4 * depth_bits : depth_bits});
        } else {
            BITMAPINFOHEADER header{};
            ASSERT_GE(image.size(), sizeof header);
            std::memcpy(&header, image.data(), sizeof header);
            // The height in an icon's header covers the colour rows and the mask rows stacked
            // together, so a 32 px image says 64.
            EXPECT_EQ(header.biHeight, 2 * header.biWidth) << "colour bits and mask";
            stored.push_back({static_cast<int>(header.biWidth), header.biBitCount});
        }
        std::printf(" %dpx/%dbpp", stored.back().size_px, stored.back().bpp);
    }
    std::printf("\n");
    std::vector<Icon_Image> expected;
    for (int size_px : {16, 24, 32, 48})
        for (int bpp : {4, 8, 32}) expected.push_back({size_px, bpp});
    expected.push_back({256, 32});
    // The order of images in the group does not matter, so both lists are sorted; the expected one
    // is already built in ascending order.
    std::sort(listed.begin(), listed.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(stored, expected);
}

// Takes the attribute from the first tag that starts with the element's name. When something is
// missing it returns a note in brackets, which equals no expected value and so shows up readably
// in the failure.
std::string attribute(const std::string& xml, const std::string& element, const std::string& name) {
    size_t at = xml.find("<" + element);
    if (at == std::string::npos) return "(no " + element + ")";
    size_t end = xml.find('>', at);
    // The leading space keeps a short name from matching the tail of a longer one. The check below
    // refuses a match beyond the closing bracket, which would belong to a later element.
    size_t key = xml.find(" " + name + "=\"", at);
    if (key == std::string::npos || key > end) return "(no " + name + ")";
    // The 3 covers the space, the equals sign and the opening quote. For "level" the value starts
    // 5 + 3 = 8 characters after the match.
    size_t value = key + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

std::string element_text(const std::string& xml, const std::string& element) {
    size_t at = xml.find("<" + element);
    if (at == std::string::npos) return "(no " + element + ")";
    // Starts after the closing bracket of the tag, so attributes on the element, such as a
    // namespace, are skipped.
    size_t start = xml.find('>', at) + 1;
    return xml.substr(start, xml.find('<', start) - start);
}

TEST_F(ProgramResources, ManifestAsksForCommonControls6AsInvokerDpiAware) {
    EXPECT_EQ(names_of(RT_MANIFEST), std::vector<std::wstring>{L"#1"})
        << "one manifest, for process creation";
    std::vector<uint8_t> bytes = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    std::string xml(bytes.begin(), bytes.end());
    ASSERT_NE(xml.find("<dependency>"), std::string::npos);
    // A manifest can also carry an assemblyIdentity for the program itself, ahead of its
    // dependencies. Cutting the text here makes the search find the one being depended on. The
    // assertion above keeps substr from throwing when the tag is absent.
    std::string dependency = xml.substr(xml.find("<dependency>"));
    struct {
        std::string element, name, expected;
    } cases[] = {
        {"assemblyIdentity", "type", "win32"},
        {"assemblyIdentity", "name", "Microsoft.Windows.Common-Controls"},
        {"assemblyIdentity", "version", "6.0.0.0"},
        {"assemblyIdentity", "processorArchitecture", "amd64"},
        {"assemblyIdentity", "publicKeyToken", "6595b64144ccf1df"},
        {"requestedExecutionLevel", "level", "asInvoker"},
        {"requestedExecutionLevel", "uiAccess", "false"},
    };
    for (const auto& c : cases) {
        std::string value = attribute(c.element == "assemblyIdentity" ? dependency : xml, c.element, c.name);
        std::printf("manifest %s %s=\"%s\"\n", c.element.c_str(), c.name.c_str(), value.c_str());
        EXPECT_EQ(value, c.expected) << c.element << " " << c.name;
    }
    std::string dpi = element_text(xml, "dpiAware");
    std::printf("manifest dpiAware=%s\n", dpi.c_str());
    EXPECT_EQ(dpi, "true");
}

// Needs no fixture, because the version functions open the program by its path.
TEST(ProgramVersion, FixedInfoStringsAndTranslation) {
    std::wstring path = program_path();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource in " << narrow(path);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // VerQueryValueW hands back pointers into the block, here and below, so the block must stay
    // alive and unchanged while they are in use.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    std::printf("version: file %u.%u.%u.%u, product %u.%u.%u.%u, type %lu, os 0x%lX\n",
                HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS), fixed->dwFileType,
                fixed->dwFileOS);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first, so this is 0x00020000, or 2.0. The next one is
    // 0x00010000, or 1.0, and together they read 2.0.1.0.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(0, 2)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, 1)));
    EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MAKELONG(0, 2)));
    EXPECT_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(MAKELONG(0, 1)));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    // The mask tells which flag bits are meaningful; the others are ignored.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug, pre-release or patched flag";

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // Each language and code page pair takes two words, so four bytes mean exactly one pair.
    ASSERT_EQ(length, 4u) << "one language and code page";
    std::printf("version: translation 0x%04X, %u\n", translation[0], translation[1]);
    // US English and, below, code page 1200 for Unicode. Since 1200 is 0x04B0, the pair spells the
    // "040904b0" in the string paths below; the two must change together.
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    struct {
        const wchar_t* name;
        const wchar_t* expected;
    } strings[] = {
        {L"FileDescription", L"Ebbwatch_Test"},
        {L"InternalName", L"Ebbwatch_Test.exe"},
        {L"OriginalFilename", L"Ebbwatch_Test.exe"},
        {L"FileVersion", L"2.0.1.0"},
        {L"ProductVersion", L"2.0.1.0"},
    };
    for (const auto& s : strings) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
        wchar_t* value = nullptr;
        bool found =
            VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) && value;
        // Printed before the assertion, so that a missing string is on record too.
        std::printf("version: \"040904b0\" %s = \"%s\"\n", narrow(s.name).c_str(),
                    found ? narrow(value).c_str() : "(none)");
        ASSERT_TRUE(found) << narrow(s.name);
        EXPECT_EQ(std::wstring(value), s.expected) << narrow(s.name);
    }
}

// The PE headers and import table, read from the file: a 64-bit GUI program with the run-time
// linked in, which imports only DLLs that come with Windows and never Ebbwatch.dll (it loads it).
TEST(ProgramImage, Is64BitGuiWithStaticRuntimeAndNoLinkToTheLibrary) {
    std::ifstream file(std::filesystem::path(program_path()), std::ios::binary);
    // The extra brackets around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, image.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS64 nt;
    // Checked before copying, since the offset comes from the file itself.
    ASSERT_LE(dos.e_lfanew + sizeof nt, image.size());
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    // The section table follows the optional header, whose length is taken from the file header
    // rather than from the size of the struct.
    size_t section_table =
        dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    ASSERT_LE(section_table + sections.size() * sizeof(IMAGE_SECTION_HEADER), image.size());
    std::memcpy(sections.data(), image.data() + section_table,
                sections.size() * sizeof(IMAGE_SECTION_HEADER));
    // Turns an address in the loaded image into a position in the file, which is read raw and not
    // mapped. For a section at address 0x1000 stored at 0x400, address 0x1010 becomes 0x410. Zero
    // means no section holds the address; it cannot be a real result, as the file's own headers
    // lie there.
    auto file_offset = [&](DWORD rva) -> size_t {
        for (const auto& s : sections) {
            if (rva >= s.VirtualAddress &&
                rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
                return rva - s.VirtualAddress + s.PointerToRawData;
        }
        return 0;
    };
    DWORD imports_rva = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    size_t at = file_offset(imports_rva);
    ASSERT_NE(at, 0u);
    std::set<std::string> imported, functions;
    for (;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR descriptor;
        ASSERT_LE(at + sizeof descriptor, image.size());
        std::memcpy(&descriptor, image.data() + at, sizeof descriptor);
        // The import table has no count; a descriptor without a name ends it.
        if (descriptor.Name == 0) break;
        std::string name(reinterpret_cast<const char*>(image.data() + file_offset(descriptor.Name)));
        // The case of DLL names varies between linkers, so they are lowered to match the lists
        // below.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        imported.insert(name);
        // The functions taken from it by name: a zero-ended table of 64-bit entries.
        for (size_t entry = file_offset(descriptor.OriginalFirstThunk); entry != 0;
             entry += sizeof(ULONGLONG)) {
            ULONGLONG thunk = 0;
            ASSERT_LE(entry + sizeof thunk, image.size());
            std::memcpy(&thunk, image.data() + entry, sizeof thunk);
            if (thunk == 0) break;
            // The top bit marks an import by ordinal, which has no name to record. Otherwise the
            // entry is the address of a two-byte hint followed by the name, hence the + 2.
            if ((thunk & IMAGE_ORDINAL_FLAG64) == 0)
                functions.insert(
                    reinterpret_cast<const char*>(image.data() + file_offset(static_cast<DWORD>(thunk)) + 2));
        }
    }
    std::printf("imports:");
    for (const auto& name : imported) std::printf(" %s", name.c_str());
    std::printf("\n");
    // A list of what is allowed, so a compiler run-time DLL such as libstdc++-6.dll fails without
    // being named here.
    const std::set<std::string> system_dlls = {"kernel32.dll", "user32.dll",   "gdi32.dll",   "comctl32.dll",
                                               "msvcrt.dll",   "advapi32.dll", "shell32.dll", "ole32.dll"};
    for (const auto& name : imported)
        EXPECT_TRUE(system_dlls.count(name)) << name << " does not come with Windows";
    EXPECT_FALSE(imported.count("ebbwatch.dll"));
    // What start-up and a press call on Windows: the common controls, the restart manager, and the
    // library loaded by its full path with the search limited to its folder.
    for (const char* function : {"InitCommonControlsEx", "RegisterApplicationRestart", "LoadLibraryExW",
                                 "GetModuleFileNameW", "GetProcAddress", "DialogBoxParamW", "MessageBoxW"}) {
        // Function names keep their case, unlike the DLL names. The set pools all the DLLs, so
        // this checks that a function is imported, not where from.
        EXPECT_TRUE(functions.count(function)) << function << " is not imported";
    }
}

}  // namespace
