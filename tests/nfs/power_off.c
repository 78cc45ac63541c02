/* Ends the NFS guest: the init script's last step, as no init system runs there. */
#include <stdio.h>
#include <sys/reboot.h>
#include <unistd.h>

int main(void) {
    sync();
    reboot(RB_POWER_OFF);
    perror("reboot");
    return 1;
}
