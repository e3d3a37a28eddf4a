#include <cstdio>

int main() {
  std::puts("Parlen - Speech to Text");
  return 0;
}
