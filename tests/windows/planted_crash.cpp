// Writes through a null pointer. Under a Wine prefix whose debugger cannot start this exits
// non-zero; under the default prefix it would exit 0, and a crashing test would pass.
int main() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
