// missing_library_app.exe: imports lonely_library.dll, which is never beside it, so the loader ends
// the process before main with the missing-library exit code (0xC0000135).
extern "C" __declspec(dllimport) int lonelyLibraryValue();

int main() { return lonelyLibraryValue(); }
