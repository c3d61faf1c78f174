// The file properties and application manifest that Windows reads from the
// helper and the Core, read the way Windows reads them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The executables' paths come in as Linux paths; wine maps / to Z:.
std::wstring windows_path(std::string_view linux_path) {
  // Each '/' becomes '\\' and every other byte is widened as it is, so only ASCII paths come
  // through right: "/b/x.exe" gives "Z:\\b\\x.exe".
  std::wstring path = L"Z:";
  for (char c : linux_path) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

// Byte-by-byte widening, right only for ASCII text.
std::wstring widen(std::string_view text) { return std::wstring(text.begin(), text.end()); }

struct Executable {
  std::string_view name;
  std::string_view path;
  std::string_view description;
};

// Both builds must carry the same product name and version; only the file name and description
// differ between them.
const Executable EXECUTABLES[] = {
    {"TessarnHelper.exe", TESSARN_HELPER_PATH, "Tessarn helper service"},
    {"TessarnCore.exe", TESSARN_CORE_PATH, "Tessarn Core (sample)"},
};

class VersionInfo {
 public:
  // An empty data_ means there is no version resource or it could not be read; the tests check
  // empty() before calling fixed or string.
  explicit VersionInfo(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return;
    data_.resize(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data_.data())) data_.clear();
  }
  bool empty() const { return data_.empty(); }

  const VS_FIXEDFILEINFO* fixed() const {
    void* value = nullptr;
    UINT length = 0;
    // The root block "\\" holds VS_FIXEDFILEINFO; a block shorter than that struct counts as
    // absent.
    if (!VerQueryValueW(data_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
  }

  std::wstring string(std::wstring_view name) const {
    // Only the string table under block key 040904B0 is read; strings stored under any other
    // language or code page come back as "<missing>".
    const std::wstring key = L"\\StringFileInfo\\040904B0\\" + std::wstring(name);
    void* value = nullptr;
    UINT length = 0;
    // A readable sentinel instead of an empty string, so a failed comparison shows that the value
    // was absent.
    if (!VerQueryValueW(data_.data(), key.c_str(), &value, &length) || length == 0) return L"<missing>";
    return std::wstring(static_cast<const wchar_t*>(value));
  }

 private:
  std::vector<char> data_;
};

std::string manifest_of(const std::wstring& path) {
  // Loading as a data file and image resource maps the file for reading only, without running its
  // code or resolving imports.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  // Type 24 is RT_MANIFEST and id 1 is the manifest Windows applies to an executable.
  if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); found != nullptr) {
    if (HGLOBAL loaded = LoadResource(module, found); loaded != nullptr) {
      // The bytes are copied out before FreeLibrary, because the locked pointer points into the
      // mapped module.
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

TEST(WindowsMetadata, VersionResourceCarriesTheProjectVersionAndNames) {
  for (const Executable& executable : EXECUTABLES) {
    SCOPED_TRACE(executable.name);
    const VersionInfo info(windows_path(executable.path));
    ASSERT_FALSE(info.empty()) << "no version resource";
    const VS_FIXEDFILEINFO* fixed = info.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG(low, high) puts major in the high word and minor in the low word, with 0 as the
    // fourth part: version 1.2.3 gives MS 0x00010002 and LS 0x00030000.
    const DWORD expected_ms = MAKELONG(TESSARN_VERSION_MINOR, TESSARN_VERSION_MAJOR);
    const DWORD expected_ls = MAKELONG(0, TESSARN_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, expected_ms);
    EXPECT_EQ(fixed->dwFileVersionLS, expected_ls);
    EXPECT_EQ(fixed->dwProductVersionMS, expected_ms);
    EXPECT_EQ(fixed->dwProductVersionLS, expected_ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    // Masking with dwFileFlagsMask counts only the flag bits the resource declares meaningful.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "debug, pre-release or patched flags set";

    EXPECT_EQ(info.string(L"FileVersion"), widen(TESSARN_VERSION));
    EXPECT_EQ(info.string(L"ProductVersion"), widen(TESSARN_VERSION));
    EXPECT_EQ(info.string(L"ProductName"), L"Tessarn");
    EXPECT_EQ(info.string(L"FileDescription"), widen(executable.description));
    EXPECT_EQ(info.string(L"OriginalFilename"), widen(executable.name));
  }
}

TEST(WindowsMetadata, ManifestAsksForTheCallersRightsAndNamesWindows10) {
  for (const Executable& executable : EXECUTABLES) {
    SCOPED_TRACE(executable.name);
    const std::string manifest = manifest_of(windows_path(executable.path));
    ASSERT_FALSE(manifest.empty()) << "no manifest resource 1";
    // asInvoker makes the programs run with the caller's token, with no elevation prompt.
    EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"), std::string::npos);
    EXPECT_NE(manifest.find(R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"), std::string::npos);
    // Settings that would change how the programs behave stay out.
    for (std::string_view setting : {"requireAdministrator", "highestAvailable", "activeCodePage", "longPathAware",
                                     "dpiAware", "heapType", "autoElevate"}) {
      // Each name is searched for as a plain substring, so it fails even if it appears in an XML
      // comment.
      EXPECT_EQ(manifest.find(setting), std::string::npos) << setting;
    }
  }
}

}  // namespace
