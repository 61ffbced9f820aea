// Line icons drawn on a 24×24 grid in the current text colour.

import type { ReactNode } from 'react';

function Svg({ children, size = 20 }: { children: ReactNode; size?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export type IconComponent = (props: { size?: number }) => ReactNode;

export const HomeIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <path d="M4 11 12 4l8 7" />
    <path d="M6 9.5V20h12V9.5" />
    <path d="M10 20v-5h4v5" />
  </Svg>
);

export const SparkleIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z" />
    <path d="M18.5 16.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z" />
  </Svg>
);

export const FlameIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <path d="M12 21c-3.9 0-6.5-2.6-6.5-6.1 0-3.3 2.4-5.3 3.6-8.4.9 1.6 1.7 2.5 2.8 3.2.3-2.4 1.4-4.3 3-5.7.2 3.1 3.6 5.6 3.6 10.2C18.5 18.2 15.8 21 12 21z" />
  </Svg>
);

export const ImagesIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <rect x="3.5" y="5" width="17" height="14" rx="2" />
    <circle cx="9" cy="10" r="1.6" />
    <path d="M20.5 16l-4.5-4.5L8 19" />
  </Svg>
);

export const GlobeIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <circle cx="12" cy="12" r="8.5" />
    <path d="M3.5 12h17" />
    <path d="M12 3.5c2.4 2.5 3.5 5.3 3.5 8.5s-1.1 6-3.5 8.5c-2.4-2.5-3.5-5.3-3.5-8.5S9.6 6 12 3.5z" />
  </Svg>
);

export const BoxIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <path d="M12 3.5 20 7.5v9L12 20.5 4 16.5v-9z" />
    <path d="M4 7.5l8 4 8-4" />
    <path d="M12 11.5v9" />
  </Svg>
);

export const GearIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 3v2.2M12 18.8V21M3 12h2.2M18.8 12H21M5.6 5.6l1.6 1.6M16.8 16.8l1.6 1.6M5.6 18.4l1.6-1.6M16.8 7.2l1.6-1.6" />
  </Svg>
);

export const UserIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <circle cx="12" cy="8.5" r="3.8" />
    <path d="M4.5 20c1.2-3.6 4-5.5 7.5-5.5s6.3 1.9 7.5 5.5" />
  </Svg>
);

export const ShareIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <circle cx="17.5" cy="6" r="2.5" />
    <circle cx="6.5" cy="12" r="2.5" />
    <circle cx="17.5" cy="18" r="2.5" />
    <path d="M8.7 10.8l6.6-3.6M8.7 13.2l6.6 3.6" />
  </Svg>
);

export const RefreshIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3" />
    <path d="M19.5 4.5v4h-4" />
  </Svg>
);

export const PowerIcon: IconComponent = ({ size }) => (
  <Svg size={size}>
    <path d="M12 3.5v8" />
    <path d="M7 6.3a7.5 7.5 0 1 0 10 0" />
  </Svg>
);

export const ExpandIcon: IconComponent = ({ size = 16 }) => (
  <Svg size={size}>
    <path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5" />
  </Svg>
);

export const ShrinkIcon: IconComponent = ({ size = 16 }) => (
  <Svg size={size}>
    <path d="M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5" />
  </Svg>
);

export const PinIcon: IconComponent = ({ size = 16 }) => (
  <Svg size={size}>
    <path d="M9 4h6l-1 6 3 3H7l3-3z" />
    <path d="M12 13v7" />
  </Svg>
);

export const MinusIcon: IconComponent = ({ size = 16 }) => (
  <Svg size={size}>
    <path d="M5 12h14" />
  </Svg>
);

export const CloseIcon: IconComponent = ({ size = 16 }) => (
  <Svg size={size}>
    <path d="M6 6l12 12M18 6 6 18" />
  </Svg>
);

export const CheckIcon: IconComponent = ({ size = 18 }) => (
  <Svg size={size}>
    <path d="M5 12.5l4.5 4.5L19 7.5" />
  </Svg>
);

export const HelpIcon: IconComponent = ({ size = 16 }) => (
  <Svg size={size}>
    <circle cx="12" cy="12" r="8.5" />
    <path d="M9.6 9.4a2.5 2.5 0 1 1 3.4 2.3c-.7.3-1 .8-1 1.5v.6" />
    <path d="M12 16.8v.1" />
  </Svg>
);
