#include <cstdio>

int main() {
    std::printf("USAGE:\nVellumkeepSign /f filename.pdf /sha1 thumbprint\n");
    return 0;
}
