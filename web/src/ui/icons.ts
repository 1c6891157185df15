// The interface's icons: SVG from lucide, imported one by one so only these
// end up in the bundle (no emoji, which machines without an emoji font show
// as empty boxes).
export {
  ArrowDown, ArrowRight, BookOpen, Bot, Check, ChevronDown, Clock, Copy, FileText, Folder, Hourglass,
  House, Menu, Monitor, Moon, PanelRight, RotateCcw, Square, Sun, Trash, TriangleExclamationPoint, User, Users, Wrench, X,
} from "lucide-preact";
