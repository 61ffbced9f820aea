import { createContext, useContext } from 'react';
import type { PageId } from './pages';

export interface Navigation {
  page: PageId | undefined;
  navigate(page: PageId): void;
}

export const NavigationContext = createContext<Navigation>({ page: undefined, navigate: () => undefined });

export function useNavigation(): Navigation {
  return useContext(NavigationContext);
}
