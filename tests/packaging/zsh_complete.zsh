# Types each argument after the first into an interactive zsh, presses Tab,
# and prints the line as completion left it, one line per argument:
#   zsh -f zsh_complete.zsh <directory holding _orvex> <typed text>...
# The caller gives it a deadline: a completion that never returns hangs here.
zmodload zsh/zpty
completions=$1
shift
zpty shell 'zsh -f -i'
zpty -w shell "PS1='ready> '; fpath=(${(q)completions} \$fpath); autoload -Uz compinit; compinit -u -D; unsetopt beep"
for typed in "$@"; do
  zpty -n -w shell "$typed"$'\t'
  sleep 0.5
  # Back to the start of the line, put a marker in front, run it: echo prints
  # the completed line.
  zpty -n -w shell $'\x01echo COMPLETED:\n'
  out=''
  while [[ $out != *$'\n'COMPLETED:*$'\n'* ]]; do
    zpty -r shell chunk && out+=$chunk
  done
  line=${${out##*$'\n'COMPLETED:}%%$'\n'*}
  print -r -- "${line%$'\r'}"
done
zpty -d shell
