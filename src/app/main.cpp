#include "app/KestroApp.h"

int main(int argc, char** argv) {
    kestro::app::CKestroApp app(argc, argv);
    (void)app.InitInstance();
    return 0;
}
