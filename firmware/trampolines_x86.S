// Plain jumps that hand control away for good (32-bit x86). Arguments come
// in registers (regparm 3: eax, edx, ecx, then the stack), so that callers
// reach these by a tail call; the routine gets its arguments in eax, edx and
// ecx and returns straight to the caller of the trampoline's caller.
        .text
        .globl  kill_data
        .hidden kill_data
        .type   kill_data, @function
kill_data:                      // kill_data(data=eax, routine=edx): routine(data)
        jmp     *%edx
        .size   kill_data, . - kill_data

        .globl  seqkill
        .hidden seqkill
        .type   seqkill, @function
seqkill:                        // seqkill(record=eax, handler=edx, image=ecx, routine)
        jmp     *4(%esp)
        .size   seqkill, . - seqkill

        .section .note.GNU-stack, "", @progbits
