# The instructions past each architecture's CPU baseline, as patterns of
# objdump's mnemonics: x86 (the i386 and x86_64 builds and both Windows
# DLLs), a64 (aarch64) and a32 (armhf). Sourced by the ELF export test
# (tests/exports.sh) and the PE audit (windows/pe_exports.sh), so that the two
# audits hold one baseline.

# x86 (i686 with SSE2; x86-64): no SSE3 or later, no AVX
# (v-prefixed) or AVX-512 mask ops, no bit-manipulation, count, crypto or
# 16-byte compare-exchange extensions. tzcnt is allowed: GCC emits it only for
# __builtin_ctz, whose operand is never zero, and older CPUs run the same bytes
# as bsf with the same result there. endbr32/endbr64 are hint NOPs before CET.
x86='^(v[a-z0-9]+|k[a-z]+[bwdq]|addsubp[sd]|h(add|sub)p[sd]|movddup|movs[hl]dup|lddqu|fisttp[sl]*|monitor|mwait'
x86+='|pshufb|palignr|ph(add|sub)(w|d|sw)|pmaddubsw|pmulhrsw|psign[bwd]|pabs[bwd]'
x86+='|blendv?p[sd]|pblendvb|pblendw|dpp[sd]|insertps|extractps|mpsadbw|phminposuw|pmuldq|pmulld|packusdw'
x86+='|pcmpeqq|ptest|round[ps][sd]|pmin[su][bwd]|pmax[su][bwd]|pmov[sz]x[bwd][wdq]|pinsr[bdq]|pextr[bdq]|movntdqa'
x86+='|pcmp[ei]str[im]|pcmpgtq|crc32[bwlq]?|popcnt[wlq]?|lzcnt[wlq]?|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext'
x86+='|rorx|sarx|shlx|shrx|adcx|adox|movbe|aes[a-z]+|pclmul[a-z]*|sha[0-9a-z]+|rdrand|rdseed|xgetbv|xsave[a-z]*'
x86+='|cmpxchg16b|prefetchw)$'
# aarch64 (armv8-a): no LSE atomics, no RDM, dot product, complex, FP16 or
# BF16 arithmetic, no pointer authentication beyond its hint forms, no
# JavaScript conversion, RCpc, flag manipulation, MTE or frint32/64, none of
# armv8.0's optional CRC and crypto instructions, and no SVE register.
a64='^((ld|st)(add|clr|eor|set|smax|smin|umax|umin)(a|al|l)?[bh]?|swp(a|al|l)?[bh]?|casp?(a|al|l)?[bh]?'
a64+='|sqrdml[as]h|[us]dot|usdot|sudot|bf(cvt[a-z0-9]*|dot|mmla|mlal[bt])|fcmla|fcadd|fjcvtzs|ldapu?r[bh]?|ldapurs[bhw]'
a64+='|(pac|aut)(ia|ib|da|db|iza|izb|dza|dzb|ga)|reta[ab]|bla?ra[ab]z?|eret[ab]|ldra[ab]|xpac[id]'
a64+='|cfinv|axflag|xaflag|rmif|setf(8|16)|frint(32|64)[xz]|irg|gmi|subps?|addg|subg|st(z?2?g|gm|zgm)|ldgm?'
a64+='|crc32c?[bhwx]|aes(e|d|mc|imc)|sha(1[cmhpsu0-9]*|256[a-z0-9]*|512[a-z0-9]*)|sm[34][a-z0-9]*|eor3|bcax|rax1|xar)$'
# armhf (ARMv7-A, VFPv3-D16, Thumb-2): no NEON (no q register, no d16-d31,
# no element loads, no integer vector arithmetic), no VFPv4 fused operations,
# no half-precision conversions, no integer divide (ARMv7VE) and nothing of
# ARMv8 (acquire/release, CRC, crypto, vrint, vsel, vmaxnm, directed vcvt).
a32='^(v(ld|st)[1-4][a-z0-9.]*|v[a-z]+\.(i|s|u|p)(8|16|64)([.].*)?'
a32+='|v(add|sub|mul|mla|mls|and|orr|eor|bic|orn|bsl|bit|bif|dup|zip|uzp|trn|ext|tbl|tbx|shl|shr|qadd|qsub|abs|neg|max|min|padd|cnt|clz|cls|mvn|tst|ceq|cge|cgt|abd|aba|hadd|rhadd|hsub|sra|rshr|rsra|sli|sri|movl|movn|qmovu?n|rev(16|32|64)|recp[es]|rsqrt[es])[a-z]*\.(i|s|u|p)32'
cc='(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?'  # an IT block's condition
a32+="|vfn?m[as]$cc(\\.f(32|64))?|vcvt[bt]$cc(\\..*)?|vcvt$cc\\.f16\\.f32|vcvt$cc\\.f32\\.f16|[su]div$cc"
a32+='|lda(ex)?[bhd]?|stl(ex)?[bhd]?|crc32c?[bhw]|aes[a-z]+|sha(1|256)[a-z0-9.]*|vrint[a-z]+(\..*)?|vsel[a-z]+(\..*)?|vm(ax|in)nm(\..*)?|vcvt[anpm]\..*)$'
