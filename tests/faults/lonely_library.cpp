// A library built where the loader never looks (build/lonely/): a program that imports it cannot start.
extern "C" __declspec(dllexport) int lonelyLibraryValue() { return 7; }
