// The program of a leaf check (see CMakeLists.txt): the leaf's objects come
// in whole through the link line; the program itself does nothing.
int main() { return 0; }
