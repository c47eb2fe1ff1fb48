// Plain jumps that hand control away for good (32-bit x86, cdecl).
// The routine finds its arguments where the caller left them and returns
// straight to the caller of the trampoline.
        .text
        .globl  kill_data
        .hidden kill_data
        .type   kill_data, @function
kill_data:                      // kill_data(data, routine): routine(data)
        movl    8(%esp), %eax
        jmp     *%eax
        .size   kill_data, . - kill_data

        .globl  seqkill
        .hidden seqkill
        .type   seqkill, @function
seqkill:                        // seqkill(record, handler, image, routine)
        movl    16(%esp), %eax
        jmp     *%eax
        .size   seqkill, . - seqkill

        .section .note.GNU-stack, "", @progbits
