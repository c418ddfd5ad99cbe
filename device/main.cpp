#include <cstdio>
int main() {
    std::fputs("zorix-device: not built yet\n", stderr);
    return 1;
}
